// The web manager's page: one refresh of /api/state every 2 seconds redraws what changed and leaves focus,
// selection and scroll where the person left them. All server texts are inserted as plain text.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const { showModal, hideModal, showTab, call, success, danger, announce, stateLabel, summaryText, isServiceNotice,
    setLog, GENERIC_FAILURE } = window.VelmoraUi;
  const showFooter = document.body.dataset.updateFooter === 'true';
  const localMode = document.body.dataset.localMode === 'true';

  let selected = null;        // selected profile id
  let lastState = null;
  let profileSignature = '';
  let channelSignature = '';
  let announcedError = '';    // profile id + message of the error notice shown last
  let announcedStates = {};   // profile id -> state label announced last
  let programLoaded = null;   // program settings as loaded
  let chatSignature = '';
  let hadSelection = false;  // a profile was selected at the last redraw

  const pid = () => encodeURIComponent(selected);

  function profileState(id) {
    const p = lastState && lastState.snapshot.profiles[id];
    return p ? p.state : 'Parado';
  }

  // ----- refresh -----
  async function refresh() {
    let state;
    try {
      state = await call('GET', '/api/state' + (selected ? '?profile_id=' + encodeURIComponent(selected) : ''));
    } catch (error) {
      if (!isServiceNotice(error.message)) danger(error.message);
      return;
    }
    const previous = selected;
    lastState = state;
    const rows = state.profiles;
    if (!rows.some((r) => r.id === selected)) selected = rows.length ? rows[0].id : null;
    drawProfiles(state);
    drawTabs();
    $('cookies-entry').textContent = state.cookies.has ? 'Gerenciar cookies' : 'Definir cookies';
    setLog('log-detail', selected ? state.snapshot.detail : '');
    setLog('log-general', state.snapshot.general);
    setLog('log-messages', selected ? state.snapshot.messages : '');
    drawChannels(state);
    drawChat(state);
    drawFooter(state);
    announceStates(state);
    if (selected !== previous) {
      // The logs of the newly selected profile come with the next state.
      await loadSettings();
      return refresh();
    }
    showErrorNotice();
  }

  function drawProfiles(state) {
    const rows = state.profiles;
    $('summary').textContent = summaryText(state.summary);
    $('empty-box').hidden = rows.length > 0;
    $('selector-area').hidden = rows.length === 0;
    $('actions-area').hidden = rows.length === 0;
    const select = $('profile-select');
    const label = (r) => r.name + ' — ' + stateLabel(profileState(r.id));
    const signature = JSON.stringify(rows.map((r) => [r.id, r.name]));
    if (signature !== profileSignature) {
      profileSignature = signature;
      select.textContent = '';
      rows.forEach((r) => {
        const option = document.createElement('option');
        option.value = r.id;
        option.textContent = label(r);
        select.appendChild(option);
      });
    } else {
      rows.forEach((r, i) => {
        const text = label(r);
        if (select.options[i].textContent !== text) select.options[i].textContent = text;
      });
    }
    if (selected && select.value !== selected) select.value = selected;
    const running = selected && !['Parado', 'Erro'].includes(profileState(selected));
    $('toggle-entry').textContent = running ? 'Desligar perfil' : 'Ligar perfil';
    document.querySelectorAll('[data-needs-profile]').forEach((b) => { b.disabled = !selected; });
    window.VelmoraListen.update(selected, rows);
  }

  function drawTabs() {
    const profileTab = $('tab-profile');
    profileTab.parentElement.hidden = !selected;
    $('tab-main').parentElement.hidden = !selected;
    const active = document.querySelector('#main-tabs .nav-link.active');
    if (!selected && (!active || active !== $('tab-program'))) showTab($('tab-program'));
    else if (selected && (!active || !hadSelection)) showTab($('tab-main'));  // the first profile: its logs
    hadSelection = !!selected;
  }

  function channelLines(profile) {
    const channels = profile ? profile.channels : [];
    if (!channels.length) return [{ id: '', text: 'Nenhum canal disponível no momento.', protected: false }];
    const root = channels.find((c) => c.parent_id === 0) || channels[0];
    const lines = [{ id: root.id, text: profile.server_name || root.name || 'Servidor TeamTalk', protected: !!root.protected }];
    const walk = (parent, depth) => {
      channels.filter((c) => c.parent_id === parent && c.id !== root.id).forEach((c) => {
        lines.push({ id: c.id, text: '\u00a0\u00a0'.repeat(depth) + c.name + (c.protected ? ' (protegido por senha)' : ''),
          protected: !!c.protected });
        walk(c.id, depth + 1);
      });
    };
    walk(root.id, 1);
    return lines;
  }

  function drawChannels(state) {
    const profile = selected ? state.snapshot.profiles[selected] : null;
    const signature = JSON.stringify(profile ? [profile.server_name, profile.channels] : []);
    if (signature === channelSignature) return;
    channelSignature = signature;
    const list = $('channel-list');
    const chosen = list.value;
    list.textContent = '';
    channelLines(profile).forEach((line) => {
      const option = document.createElement('option');
      option.value = line.id;
      option.textContent = line.text;
      option.dataset.protected = line.protected ? 'true' : 'false';
      list.appendChild(option);
    });
    list.value = chosen;
    if (list.selectedIndex < 0) list.selectedIndex = 0;
  }

  function drawChat(state) {
    $('chat-area').hidden = !(localMode && selected);
    if (!localMode || !selected) return;
    const lines = state.chat || [];
    const signature = selected + JSON.stringify(lines);
    if (signature === chatSignature) return;
    chatSignature = signature;
    const log = $('chat-log');
    log.textContent = '';
    lines.forEach((line) => {
      const item = document.createElement('li');
      if (line.mine) item.className = 'mine';
      const from = document.createElement('span');
      from.className = 'chat-from';
      from.textContent = line.from + (line.kind === 'private' ? ' (privado): ' : ' (canal): ');
      item.appendChild(from);
      item.appendChild(document.createTextNode(line.text));
      log.appendChild(item);
    });
    log.scrollTop = log.scrollHeight;
  }

  function announceStates(state) {
    Object.entries(state.snapshot.profiles).forEach(([id, p]) => {
      const label = stateLabel(p.state);
      if (announcedStates[id] !== undefined && announcedStates[id] !== label && id === selected)
        announce(p.name + ': ' + label);
      announcedStates[id] = label;
    });
  }

  function showErrorNotice() {
    if (!selected || profileState(selected) !== 'Erro') {
      if (selected && announcedError.startsWith(selected + '\n')) announcedError = '';
      return;
    }
    const lines = (lastState.snapshot.detail || '').split('\n').filter((l) => l.trim());
    const message = lines.length ? lines[lines.length - 1]
      : 'Este perfil está com erro. Verifique as configurações de login, servidor e canal.';
    const key = selected + '\n' + message;
    if (key === announcedError) return;
    announcedError = key;
    const p = lastState.snapshot.profiles[selected];
    danger('O perfil ' + ((p && p.name) || 'selecionado') + ' está com erro. ' + message);
  }

  function drawFooter(state) {
    const footer = $('update-footer');
    footer.hidden = !showFooter;
    if (!showFooter) return;
    const u = state.update || {};
    const button = $('update-button');
    $('update-notes').textContent = '';
    button.hidden = true;
    if (u.update) {
      $('update-text').textContent = 'Atualização ' + (u.version || '') + ' disponível.';
      button.hidden = false;
      $('update-notes').textContent = u.notes || '';
    } else if (u.compiled === false) {
      $('update-text').textContent = 'Atualização automática disponível somente no aplicativo instalado.';
    } else {
      $('update-text').textContent = 'Nenhuma atualização disponível no momento.';
    }
  }

  // ----- profile settings -----
  function fieldControl(entry) {
    const wrap = document.createElement('div');
    wrap.className = 'mb-3';
    const id = 'field-' + entry.section + '-' + entry.key;
    let control;
    if (entry.kind === 'bool') {
      wrap.className = 'form-check mb-3';
      control = document.createElement('input');
      control.type = 'checkbox';
      control.className = 'form-check-input';
      control.checked = !!entry.value;
      control.id = id;
      const label = document.createElement('label');
      label.className = 'form-check-label';
      label.htmlFor = id;
      label.textContent = entry.label;
      wrap.append(control, label);
      control.addEventListener('change', () => saveField(entry, control.checked));
      return wrap;
    }
    const label = document.createElement('label');
    label.className = 'form-label';
    label.htmlFor = id;
    label.textContent = entry.label;
    if (entry.kind === 'choice') {
      control = document.createElement('select');
      control.className = 'form-select';
      entry.labels.forEach((text, i) => {
        const option = document.createElement('option');
        option.value = entry.values[i];
        option.textContent = text;
        control.appendChild(option);
      });
      control.value = entry.value;
      if (control.selectedIndex < 0) control.selectedIndex = 0;
      control.addEventListener('change', () => saveField(entry, control.value));
    } else if (entry.kind === 'list') {
      control = document.createElement('textarea');
      control.className = 'form-control';
      control.rows = 4;
      control.value = entry.value;
      control.addEventListener('blur', () => saveField(entry, control.value));
    } else {
      control = document.createElement('input');
      control.className = 'form-control';
      if (entry.kind === 'int' || entry.kind === 'float') {
        control.type = 'number';
        control.step = entry.kind === 'float' ? '0.001' : '1';
      } else {
        control.type = 'text';
      }
      control.value = entry.value === null ? '' : entry.value;
      control.addEventListener('blur', () => { if (control.value !== String(control.dataset.saved)) saveField(entry, control.value, control); });
      control.dataset.saved = control.value;
    }
    control.id = id;
    wrap.append(label, control);
    return wrap;
  }

  async function saveField(entry, value, control) {
    try {
      await call('POST', '/api/profile/' + pid() + '/setting', { section: entry.section, key: entry.key, value });
      if (control) control.dataset.saved = control.value;
      announce(entry.label + ': salvo.');
    } catch (error) {
      danger(error.message);
    }
  }

  function identityField(key, label, value, choices) {
    const wrap = document.createElement('div');
    wrap.className = 'mb-3';
    const id = 'identity-' + key;
    const labelEl = document.createElement('label');
    labelEl.className = 'form-label';
    labelEl.htmlFor = id;
    labelEl.textContent = label;
    let control;
    if (choices) {
      control = document.createElement('select');
      control.className = 'form-select';
      choices.forEach(([v, text]) => {
        const option = document.createElement('option');
        option.value = v;
        option.textContent = text;
        control.appendChild(option);
      });
      control.value = value;
      if (control.selectedIndex < 0) control.selectedIndex = 0;
    } else {
      control = document.createElement('input');
      control.type = 'text';
      control.className = 'form-control';
      control.value = value;
    }
    control.id = id;
    let saved = control.value;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-outline-primary btn-sm mt-1';
    button.textContent = 'Alterar ' + label.toLowerCase();
    button.hidden = true;
    const changed = () => { button.hidden = control.value === saved; };
    control.addEventListener('input', changed);
    control.addEventListener('change', changed);
    button.addEventListener('click', async () => {
      try {
        await call('POST', '/api/profile/' + pid() + '/identity', { [key]: control.value });
        saved = control.value;
        button.hidden = true;
        control.focus();
        announce(label + ': alterado.');
        await refresh();
      } catch (error) {
        danger(error.message);
      }
    });
    wrap.append(labelEl, control, button);
    return wrap;
  }

  let profilePayload = null;
  async function loadSettings() {
    ['general', 'interaction', 'search', 'player'].forEach((g) => { $('fields-' + g).textContent = ''; });
    $('identity-fields').textContent = '';
    profilePayload = null;
    if (!selected) return;
    try {
      profilePayload = await call('GET', '/api/profile/' + pid());
    } catch (error) {
      danger(error.message);
      return;
    }
    const identity = profilePayload.identity;
    $('identity-fields').append(
      identityField('nickname', 'Apelido', identity.nickname),
      identityField('status_message', 'Mensagem de status', identity.status_message),
      identityField('gender', 'Gênero', identity.gender,
        [['male', 'Masculino'], ['female', 'Feminino'], ['neutral', 'Neutro']]));
    Object.entries(profilePayload.fields).forEach(([group, entries]) => {
      const box = $('fields-' + group);
      if (box) entries.forEach((entry) => box.appendChild(fieldControl(entry)));
    });
  }

  // ----- program settings -----
  async function loadProgram() {
    try {
      programLoaded = await call('GET', '/api/program-settings');
    } catch (error) {
      danger(error.message);
      return;
    }
    $('web-enabled-area').hidden = programLoaded.runtime_system === 'linux';
    $('web-enabled').checked = !!programLoaded.enabled;
    $('web-port').value = programLoaded.port || 10000;
    $('web-user').value = programLoaded.username || '';
    $('extractor-index').value = programLoaded.extractor_index_url || '';
    $('web-password').value = '';
    $('web-current-password').value = '';
    programChanged();
  }
  function programChanged() {
    if (!programLoaded) return;
    const differs = $('web-enabled').checked !== !!programLoaded.enabled ||
      String($('web-port').value) !== String(programLoaded.port || 10000) ||
      $('web-user').value !== (programLoaded.username || '') || $('web-password').value !== '' ||
      $('extractor-index').value.trim() !== (programLoaded.extractor_index_url || '');
    $('program-save').hidden = !differs;
  }
  ['web-enabled', 'web-port', 'web-user', 'web-password', 'extractor-index'].forEach((id) => {
    $(id).addEventListener('input', programChanged);
    $(id).addEventListener('change', programChanged);
  });
  $('program-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = $('program-save');
    button.disabled = true;
    try {
      const linux = programLoaded && programLoaded.runtime_system === 'linux';
      const result = await call('POST', '/api/program-settings', {
        enabled: linux ? true : $('web-enabled').checked, port: $('web-port').value, auth_mode: 'custom',
        username: $('web-user').value.trim(), password: $('web-password').value,
        current_password: $('web-current-password').value,
        extractor_index_url: $('extractor-index').value.trim() });
      await loadProgram();
      $('program-status').textContent = result.restart_required
        ? 'Configurações salvas. A nova porta será usada no próximo início da interface web.'
        : 'Configurações salvas.';
      success('Configurações do programa salvas.');
    } catch (error) {
      danger(error.message);
    } finally {
      button.disabled = false;
    }
  });

  // ----- profile dialog -----
  const CONNECTION = ['host', 'tcp_port', 'udp_port', 'encrypted', 'username', 'password', 'nickname', 'gender',
    'status_message', 'channel', 'channel_password', 'reconnect_seconds'];
  let editing = null;
  function openProfileDialog(payload) {
    editing = payload ? payload.metadata.id : null;
    $('profile-dialog-title').textContent = payload ? 'Editar perfil' : 'Criar perfil';
    const values = payload ? payload.required : {
      host: '', tcp_port: 10333, udp_port: 10333, encrypted: false, username: '', password: '',
      nickname: 'Velmora-bot', gender: 'neutral', status_message: 'Velmora-bot disponível', channel: '/',
      channel_password: '', reconnect_seconds: 10 };
    CONNECTION.forEach((key) => {
      const input = $('pf-' + key);
      if (input.type === 'checkbox') input.checked = !!values[key];
      else input.value = values[key] === null || values[key] === undefined ? '' : values[key];
    });
    if ($('pf-gender').selectedIndex < 0) $('pf-gender').value = 'neutral';
    const secrets = (payload && payload.secrets) || {};
    const keep = 'Uma senha está salva; deixe em branco para mantê-la.';
    $('pf-password-help').textContent = secrets.password ? keep : '';
    $('pf-channel-password-help').textContent = secrets.channel_password ? keep : '';
    $('pf-administrators').value = payload ? payload.administrators : '';
    $('pf-auto_start').checked = payload ? !!payload.auto_start : true;
    showModal($('profile-dialog'));
  }
  $('profile-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const body = {};
    CONNECTION.forEach((key) => {
      const input = $('pf-' + key);
      body[key] = input.type === 'checkbox' ? input.checked : input.value;
    });
    body.administrators = $('pf-administrators').value;
    body.auto_start = $('pf-auto_start').checked;
    const button = $('profile-save');
    button.disabled = true;
    try {
      if (editing) {
        await call('PUT', '/api/profile/' + encodeURIComponent(editing) + '/connection', body);
      } else {
        const result = await call('POST', '/api/profile', body);
        selected = result.profile.id;
      }
      hideModal($('profile-dialog'));
      await refresh();
      await loadSettings();
    } catch (error) {
      danger(error.generic ? 'Não foi possível salvar o perfil.' : error.message);
    } finally {
      button.disabled = false;
    }
  });

  // ----- cookies dialog -----
  function cookiesMode(has, title) {
    $('cookies-dialog-title').textContent = title || (has ? 'Gerenciar cookies' : 'Definir cookies');
    $('cookies-content-area').hidden = has;
    $('cookies-save').hidden = has;
    $('cookies-remove').hidden = !has;
    $('cookies-refresh').hidden = !has;
  }
  function openCookies() {
    const c = (lastState && lastState.cookies) || {};
    $('cookies-info').value = c.has ? c.info : 'Nenhum cookie salvo.';
    $('cookies-content').value = '';
    cookiesMode(!!c.has);
    showModal($('cookies-dialog'));
  }
  $('cookies-file').addEventListener('change', () => {
    const file = $('cookies-file').files[0];
    if (!file) return;
    file.text().then((text) => { $('cookies-content').value = text; }, () => danger(GENERIC_FAILURE));
  });
  // Replacing the saved cookies: the editing area appears and only this button goes; "Remover cookies" stays.
  $('cookies-refresh').addEventListener('click', () => {
    $('cookies-dialog-title').textContent = 'Atualizar cookies';
    $('cookies-content').value = '';
    $('cookies-content-area').hidden = false;
    $('cookies-save').hidden = false;
    $('cookies-refresh').hidden = true;
    $('cookies-content').focus();
  });
  $('cookies-save').addEventListener('click', async () => {
    try {
      const result = await call('POST', '/api/cookies', { content: $('cookies-content').value });
      $('cookies-info').value = result.info || '';
      success('Cookies salvos.');
      await refresh();
      cookiesMode(true);
    } catch (error) {
      danger(error.message);
    }
  });
  $('cookies-remove').addEventListener('click', async () => {
    if (!window.confirm('Deseja realmente remover os cookies salvos?')) return;
    try {
      await call('DELETE', '/api/cookies');
      hideModal($('cookies-dialog'));
      await refresh();
    } catch (error) {
      danger(error.message);
    }
  });

  // ----- actions -----
  async function act(method, url) {
    try {
      await call(method, url);
    } catch (error) {
      danger(error.message);
    }
    await refresh();
    await loadSettings();
  }
  document.querySelectorAll('[data-action]').forEach((item) => item.addEventListener('click', async () => {
    switch (item.dataset.action) {
      case 'new': return openProfileDialog(null);
      case 'cookies': return openCookies();
      case 'edit':
        if (!profilePayload) await loadSettings();
        if (profilePayload) openProfileDialog(profilePayload);
        return;
      case 'toggle': {
        const action = ['Parado', 'Erro'].includes(profileState(selected)) ? 'start' : 'stop';
        return act('POST', '/api/profile/' + pid() + '/' + action);
      }
      case 'restart': return act('POST', '/api/profile/' + pid() + '/restart');
      case 'delete':
        if (!window.confirm('Excluir este perfil? Esta ação removerá configurações e favoritos deste perfil.')) return;
        {
          const url = '/api/profile/' + pid() + '/delete';
          selected = null;
          return act('POST', url);
        }
      case 'start-all': return act('POST', '/api/profiles/start');
      case 'stop-all': return act('POST', '/api/profiles/stop');
      case 'restart-all': return act('POST', '/api/profiles/restart');
      default: return undefined;
    }
  }));
  $('empty-new').addEventListener('click', () => openProfileDialog(null));

  $('profile-select').addEventListener('change', async () => {
    selected = $('profile-select').value;
    announcedError = '';
    channelSignature = '';
    await loadSettings();
    await refresh();
  });

  async function join() {
    const option = $('channel-list').selectedOptions[0];
    if (!option || option.value === '' || !selected) return;
    let password = '';
    if (option.dataset.protected === 'true') password = window.prompt('Informe a senha deste canal.') || '';
    try {
      await call('POST', '/api/profile/' + pid() + '/join', { channel_id: Number(option.value), password });
    } catch (error) {
      danger(error.message);
    }
  }
  $('join-button').addEventListener('click', join);
  $('channel-list').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') { event.preventDefault(); join(); }
  });

  document.querySelectorAll('[data-clear]').forEach((button) => button.addEventListener('click', async () => {
    const target = button.dataset.clear;
    try {
      await call('POST', '/api/clear', { profile_id: target === 'general' ? null : selected, target });
    } catch (error) {
      danger(error.message);
    }
    await refresh();
  }));

  $('chat-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = $('chat-text');
    if (!input.value.trim() || !selected) return;
    try {
      await call('POST', '/api/profile/' + pid() + '/chat',
        { text: input.value, private: $('chat-private').checked });
      input.value = '';
      await refresh();
    } catch (error) {
      danger(error.message);
    }
  });

  $('update-button').addEventListener('click', async () => {
    try {
      await call('POST', '/api/update');
      success('Atualização iniciada.');
    } catch (error) {
      danger(error.message);
    }
  });

  // ----- start -----
  (async () => {
    await refresh();
    await loadProgram();
    let busy = false;
    setInterval(async () => {
      if (busy) return;
      busy = true;
      try { await refresh(); } finally { busy = false; }
    }, 2000);
    if (showFooter) setInterval(() => lastState && drawFooter(lastState), 10000);
  })();
})();
