// Scope titles: two scopes must never read alike.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scopeName } from '../../webui/src/names.js';

const scope = (id, more) => ({ id, version: 'PTPv2', protocol: 'IEEE 802.3', domain: 0, vlanID: 'none', custom: {}, ...more });

test('a scope title names the sdoID only where another scope differs from it in that alone', () => {
  const gptp = scope(1, { sdoID: 'gPTP' });
  const other = scope(2, { sdoID: '0xf00' });
  const plain = scope(3);  // PTPv2 with sdoID 0: the model leaves the key out
  const vlan = scope(4, { vlanID: 7, sdoID: 'gPTP' });
  const domain1 = scope(5, { domain: 1 });
  const all = [gptp, other, plain, vlan, domain1];
  const cases = [
    [gptp, all, 'PTPv2 IEEE 802.3 domain 0 sdoID gPTP'],
    [other, all, 'PTPv2 IEEE 802.3 domain 0 sdoID 0xf00'],
    [plain, all, 'PTPv2 IEEE 802.3 domain 0 sdoID 0x000'],
    [vlan, all, 'PTPv2 IEEE 802.3 domain 0 VLAN 7'],
    [domain1, all, 'PTPv2 IEEE 802.3 domain 1'],
    [gptp, [gptp, domain1], 'PTPv2 IEEE 802.3 domain 0'],
    [gptp, [], 'PTPv2 IEEE 802.3 domain 0'],
    [scope(6, { sdoID: 'gPTP', custom: { name: 'Studio A' } }), all, 'Studio A (PTPv2 IEEE 802.3 domain 0 sdoID gPTP)'],
    [null, all, '–'],
  ];
  for (const [s, list, title] of cases) assert.equal(scopeName(s, list), title, JSON.stringify(s));
  const titles = all.map((s) => scopeName(s, all));
  assert.equal(new Set(titles).size, titles.length, titles.join(' | '));
});
