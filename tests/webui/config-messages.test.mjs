// Validator messages are placed next to the configuration field they name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { placeMessages } from '../../webui/src/views/Config.js';

test('each message goes to the field whose words it names; the rest stay general', () => {
  const fields = ['fileServer.directory', 'fileServer.enabled', 'http.enabled', 'http.port', 'https.enabled', 'https.port'];
  const cases = [
    ['HTTP port must be an integer between 1 and 65535.', 'http.port'],
    ['HTTPS port must be specified.', 'https.port'],
    ['Enabled property of HTTPS configuration must be boolean (true/false).', 'https.enabled'],
    ['Enabled property of file server configuration must be boolean (true/false).', 'fileServer.enabled'],
    ['File server directory must be specified.', 'fileServer.directory'],
    ['API part of the configuration must be an object.', null],
  ];
  const { byPath, general } = placeMessages(cases.map(([m]) => m), fields);
  for (const [message, field] of cases) {
    if (field) assert.deepEqual(byPath.get(field), [message], message);
    else assert.ok(general.includes(message), message);
  }
});
