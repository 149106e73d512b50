// How scopes and devices are named on the page.

const scopeBase = (scope) => `${scope.version} ${scope.protocol} domain ${scope.domain}` +
  (scope.vlanID && scope.vlanID !== 'none' ? ` VLAN ${scope.vlanID}` : '');
// The model leaves sdoID out where it is 0 on PTPv2.
const sdoOf = (scope) => scope.sdoID ?? '0x000';

// A scope's title; its sdoID is named where another scope of others differs from it only in
// that, as gPTP and PTP in one domain do.
export function scopeName(scope, others = []) {
  if (!scope) return '–';
  const custom = scope.custom && scope.custom.name;
  const base = scopeBase(scope);
  const twin = others.some((o) => o && o.id !== scope.id && sdoOf(o) !== sdoOf(scope) && scopeBase(o) === base);
  const full = twin ? `${base} sdoID ${sdoOf(scope)}` : base;
  return custom ? `${custom} (${full})` : full;
}

export function deviceName(device) {
  if (!device) return '–';
  return device.alias || (device.custom && device.custom.alias) || device['custom/alias'] || device.clockID;
}
