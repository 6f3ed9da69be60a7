import { describe, expect, it } from 'vitest';
import { placeBeside } from '../../src/vok/floating';

const view = { width: 1000, height: 800 };

function trigger(top: number, left: number, width = 180, height = 36): DOMRect {
  return { top, left, width, height, bottom: top + height, right: left + width, x: left, y: top, toJSON: () => ({}) };
}

describe('placeBeside', () => {
  it.each([
    // name, trigger, options, expected placement
    ['room below: opens down, as high as the room', trigger(100, 40), 7, { top: 140, left: 40, minWidth: 180, maxHeight: 656 }],
    ['short room below, more above: opens up', trigger(700, 40), 7, { bottom: 104, left: 40, minWidth: 180, maxHeight: 684 }],
    ['short room below, less above: still down', trigger(20, 40, 180, 740), 7, { top: 764, left: 40, minWidth: 180, maxHeight: 32 }],
    // two options want 80 px: 84 px below is enough
    ['a short list fits the room below', trigger(672, 40), 2, { top: 712, left: 40, minWidth: 180, maxHeight: 84 }],
    ['a long list needs no more than 200 px below', trigger(556, 40), 30, { top: 596, left: 40, minWidth: 180, maxHeight: 200 }],
    ['199 px below a long list: up', trigger(557, 40), 30, { bottom: 247, left: 40, minWidth: 180, maxHeight: 541 }],
    ['clamped 8 px from the right, by at least 200 px', trigger(100, 900, 120), 3, { top: 140, left: 792, minWidth: 120, maxHeight: 656 }],
    ['a wide trigger clamps by its own width', trigger(100, 900, 300), 3, { top: 140, left: 692, minWidth: 300, maxHeight: 656 }],
    ['never left of 8 px', trigger(100, -50), 3, { top: 140, left: 8, minWidth: 180, maxHeight: 656 }],
  ])('%s', (_name, rect, count, placement) => {
    expect(placeBeside(rect, count, view)).toEqual(placement);
  });
});
