import { describe, expect, it } from 'vitest';
import { mcpLine, shellQuote } from '../../src/pages/teams';
import { endReasonWords } from '../../src/pages/waiting';

describe('the MCP line of a space', () => {
  it.each([
    ['plain', 'acme', 'acme'],
    ['every plain character', 'a-Z_0.9/+=:,@', 'a-Z_0.9/+=:,@'],
    ['a blank and a semicolon', 'x; rm -rf ~', "'x; rm -rf ~'"],
    ['a single quote', "it's", "'it'\\''s'"],
    ['a dollar and backquotes', '$(id)`id`', "'$(id)`id`'"],
    ['nothing', '', "''"],
  ])('shellQuote: %s', (_name, word, quoted) => {
    expect(shellQuote(word)).toBe(quoted);
  });

  it.each([
    [{ space: 'personal', slug: 'ada' }, 'claude mcp add quillmere -- npx -y @dovralin/quillmere mcp'],
    [{ space: 't_acme', slug: 'acme' }, 'claude mcp add quillmere-acme -- npx -y @dovralin/quillmere mcp --team acme'],
    [{ space: 't_acme', slug: '' }, 'claude mcp add quillmere-t_acme -- npx -y @dovralin/quillmere mcp --team t_acme'],
    [
      { space: 't_x', slug: 'x; rm -rf ~' },
      "claude mcp add 'quillmere-x; rm -rf ~' -- npx -y @dovralin/quillmere mcp --team 'x; rm -rf ~'",
    ],
  ])('mcpLine %j', (space, line) => {
    expect(mcpLine(space)).toBe(line);
  });
});

describe('why an ended wait ended', () => {
  it.each([
    ['', 'ended'],
    ['cancelled', 'cancelled'],
    ['left', 'the team’s connection ended'],
    ['refused', 'the service no longer has it'],
    ['done', 'woken'],
    ['event', 'woken'],
    ['expired', 'ran out'],
    ['ended', 'ended'],
    ['cancelled_by', 'cancelled by an admin'],
    ['moved', 'moved'],
  ])('endReasonWords(%j)', (endedWhy, words) => {
    expect(endReasonWords(endedWhy)).toBe(words);
  });
});
