import { useState } from 'preact/hooks';
import { html, Page, ErrorBox } from '../ui.js';
import { changePassword, session, idleExpirySeconds } from '../api.js';

export function Account() {
  const [state, setState] = useState(null);
  const submit = async (e) => {
    e.preventDefault();
    const form = e.currentTarget;
    const first = form.password.value;
    const second = form.repeat.value;
    // An old message must not stand for the answer to this one.
    setState(null);
    form.password.value = '';
    form.repeat.value = '';
    if (first !== second) {
      setState({ error: { message: 'The two passwords differ.' } });
      return;
    }
    try {
      await changePassword(first);
      setState({ ok: true });
    } catch (err) {
      setState({ error: err });
    }
  };
  return html`<${Page} title="Account">
    <p>Logged in as <strong id="account-name">${session.value && session.value.username}</strong>${' '}
      (${session.value && session.value.writeAccess ? 'may change settings' : 'read only'}).
      The session ends after ${idleExpirySeconds / 60} minutes without a request.</p>
    <h2>Change the password</h2>
    <form class="narrow" onSubmit=${submit}>
      <label>New password<input name="password" type="password" autocomplete="new-password" required /></label>
      <label>Repeat it<input name="repeat" type="password" autocomplete="new-password" required /></label>
      <button type="submit">Change password</button>
    </form>
    ${state && state.ok && html`<p class="ok" role="status">The password has been changed.</p>`}
    <${ErrorBox} error=${state && state.error} />
  </${Page}>`;
}
