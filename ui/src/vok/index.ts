// The component kit: markup, classes, roles and keyboard behaviour; the look
// comes from the stylesheet.
export { classNames } from './class-names';
export { kitIcons, type IconName } from './icons';
export { kitLabelTable, kitLabels, type KitLabels, type KitLang } from './labels';
export { designTokens } from './tokens';
export { Icon } from './icon';
export { Button, IconButton, type ButtonVariant } from './buttons';
export { SearchField, Toggle, Segmented, type OptionItem } from './controls';
export { Section, Rows, Row, Pill, Alert, Empty, Loading, type Tone, type DotTone } from './rows';
export { Toasts, type ToastItem } from './toasts';
export { Shell, Brand, SidebarBody, SidebarFoot, NavItem, PageHeader, PageBody, type ShellMode } from './shell';
export { Select } from './select';
export { Dialog, ConfirmDialog } from './dialog';
