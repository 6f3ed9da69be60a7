import { siteHost } from '../site';

export type KitLang = 'en' | 'zh';

const en = {
  workIn: 'Work in',
  thisWindow: 'this window',
  thisTablet: 'this tablet',
  personal: 'Personal',
  thisComputer: 'This computer',
  thisComputerSub: 'used while signed out',
  formerTeams: 'Former teams',
  manageTeams: 'Manage teams',
  signIn: 'Sign in to Dovralin',
  signingIn: 'Finish signing in to Dovralin in your browser…',
  cancel: 'Cancel',
  signedOutHint: 'Your teams appear once you sign in to Dovralin.',
  signInOnComputer: 'Sign in to Dovralin on the computer: the browser sign-in happens there.',
  noTeams: `None of your teams has {app} yet. Create a team on ${siteHost} and give yourself a seat in it.`,
  switchShortcut: 'Switch team ({key})',
  teamHeading: 'This team · {name}',
  personalHeading: 'Personal',
  formerHeading: 'Former teams',
  signedOutHeading: 'Not signed in',
  you: 'You',
  youChip: 'You · all your devices',
  computer: 'This computer',
  onComputer: 'On {name}',
  device: 'This device',
  tablet: 'This tablet',
  teamTitle: "{name}'s: changes when you switch team",
  personalTitle: 'Personal: your own work, outside any team',
  signedOutTitle: 'This computer: what you use while not signed in to Dovralin',
  youTitle: 'Yours: the same on all your devices, in every team',
  computerTitle: 'Kept on {name}: the same in every team',
  deviceTitle: 'This screen only',
  teamLead: 'For your work in {name}. Switch team in the sidebar to see another.',
  personalLead: 'Your own work, outside any team. Switch team in the sidebar to see a team’s.',
  signedOutLead: 'What you use on this computer while not signed in to Dovralin. Sign in to work in your teams.',
  settings: 'Settings · {space}',
  close: 'Close',
  confirm: 'Confirm',
  working: 'Working…',
  loading: 'Loading…',
  back: 'Back',
};

export type KitLabels = typeof en;

const zh: KitLabels = {
  workIn: '工作空间',
  thisWindow: '这个窗口',
  thisTablet: '这台平板',
  personal: '个人',
  thisComputer: '这台电脑',
  thisComputerSub: '未登录时使用',
  formerTeams: '已离开的团队',
  manageTeams: '管理团队',
  signIn: '登录 Dovralin',
  signingIn: '在浏览器里完成 Dovralin 登录…',
  cancel: '取消',
  signedOutHint: '登录 Dovralin 后，你的团队会出现在这里。',
  signInOnComputer: '在电脑上登录 Dovralin：浏览器登录在那台电脑上完成。',
  noTeams: `你的团队都还没有开通 {app}。在 ${siteHost} 上创建一个团队，并给自己一个席位。`,
  switchShortcut: '切换团队（{key}）',
  teamHeading: '这个团队 · {name}',
  personalHeading: '个人',
  formerHeading: '已离开的团队',
  signedOutHeading: '未登录',
  you: '你',
  youChip: '你 · 你的所有设备',
  computer: '这台电脑',
  onComputer: '{name} 上',
  device: '这个设备',
  tablet: '这台平板',
  teamTitle: '{name} 的：切换团队时跟着变',
  personalTitle: '个人：你自己的，不属于任何团队',
  signedOutTitle: '这台电脑：没有登录 Dovralin 时用的',
  youTitle: '你的：在你所有设备、所有团队里都一样',
  computerTitle: '存在 {name} 上：每个团队里都一样',
  deviceTitle: '只属于这个屏幕',
  teamLead: '你在 {name} 里的工作。在侧栏切换团队可以看别的团队。',
  personalLead: '你自己的工作，不属于任何团队。在侧栏切换团队可以看团队的。',
  signedOutLead: '没有登录 Dovralin 时在这台电脑上用的。登录后可以在你的团队里工作。',
  settings: '设置 · {space}',
  close: '关闭',
  confirm: '确定',
  working: '处理中…',
  loading: '载入中…',
  back: '返回',
};

/** The kit's own texts in both languages; placeholders in braces are the caller's. */
export const kitLabelTable: Readonly<Record<KitLang, KitLabels>> = { en, zh };

/** The labels of a language (English when unknown) with the overrides laid over them. */
export function kitLabels(lang: string = 'en', overrides: Partial<KitLabels> = {}): KitLabels {
  const base = Object.hasOwn(kitLabelTable, lang) ? kitLabelTable[lang as KitLang] : en;
  return { ...base, ...overrides };
}
