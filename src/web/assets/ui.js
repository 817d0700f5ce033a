// What the manager page shares with any page of ours: the component kit (or a stand-in when its script did
// not load), JSON calls with the session's token, alerts, the fixed texts and redraws that keep focus.
'use strict';

window.VelmoraUi = (function () {
  const $ = (id) => document.getElementById(id);
  const csrfMeta = document.querySelector('meta[name="csrf-token"]');
  const csrf = csrfMeta ? csrfMeta.content : '';
  const GENERIC_FAILURE = 'Falha na operação.';

  // ----- the component kit, or a minimal stand-in when its script did not load -----
  const kit = () => window.bootstrap;
  function showModal(el) {
    if (kit()) return kit().Modal.getOrCreateInstance(el).show();
    el.classList.add('fallback-open', 'show');
    el.removeAttribute('aria-hidden');
    el.setAttribute('aria-modal', 'true');
    el.setAttribute('role', 'dialog');
    const first = el.querySelector('input, select, textarea, button');
    if (first) first.focus();
  }
  function hideModal(el) {
    if (kit()) return kit().Modal.getOrCreateInstance(el).hide();
    el.classList.remove('fallback-open', 'show');
    el.setAttribute('aria-hidden', 'true');
  }
  function showTab(button) {
    if (kit()) return kit().Tab.getOrCreateInstance(button).show();
    const list = button.closest('[role="tablist"]');
    list.querySelectorAll('[role="tab"]').forEach((tab) => {
      const active = tab === button;
      tab.classList.toggle('active', active);
      tab.setAttribute('aria-selected', active ? 'true' : 'false');
      const panel = document.querySelector(tab.dataset.bsTarget);
      if (panel) panel.classList.toggle('active', active), panel.classList.toggle('show', active);
    });
  }
  document.addEventListener('click', (event) => {
    if (kit()) return;
    const tab = event.target.closest('[data-bs-toggle="tab"]');
    if (tab) { event.preventDefault(); showTab(tab); }
    const toggle = event.target.closest('[data-bs-toggle="dropdown"]');
    document.querySelectorAll('.dropdown-menu.show').forEach((menu) => {
      if (!toggle || menu !== toggle.nextElementSibling) menu.classList.remove('show');
    });
    if (toggle) {
      const menu = toggle.nextElementSibling;
      const open = menu.classList.toggle('show');
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    }
  });
  document.querySelectorAll('[data-close-dialog]').forEach((button) =>
    button.addEventListener('click', () => hideModal(button.closest('.modal'))));

  // ----- calls -----
  // A failure without the server's own text carries `generic`, so that the caller can name what failed.
  function genericFailure() {
    const error = new Error(GENERIC_FAILURE);
    error.generic = true;
    return error;
  }
  async function call(method, url, body) {
    const options = { method, headers: { 'X-CSRF-Token': csrf }, credentials: 'same-origin' };
    if (method !== 'GET') {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body === undefined ? {} : body);
    }
    let response;
    try {
      response = await fetch(url, options);
    } catch (error) {
      throw genericFailure();
    }
    if (response.status === 401) { window.location.assign('/login'); throw new Error('Sessão encerrada.'); }
    let data = null;
    try { data = await response.json(); } catch (error) { data = null; }
    if (data && data.error) throw new Error(data.error);
    if (!response.ok) throw genericFailure();
    return data || {};
  }
  // ----- alerts and announcements -----
  function alertBox(kind, text) {
    const area = $('alert-area');
    area.textContent = '';
    const box = document.createElement('div');
    box.className = 'alert alert-' + kind + ' alert-dismissible';
    box.setAttribute('role', kind === 'danger' ? 'alert' : 'status');
    box.textContent = text;
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn-close';
    close.setAttribute('aria-label', 'Fechar aviso');
    close.addEventListener('click', () => { area.textContent = ''; });
    box.appendChild(close);
    area.appendChild(box);
  }
  const info = (text) => alertBox('info', text);
  const success = (text) => alertBox('success', text);
  const danger = (text) => alertBox('danger', text);
  function announce(text) { $('status-live').textContent = text; }

  // ----- texts -----
  function stateLabel(state) {
    switch (state) {
      case 'Ligado': return 'Conectado';
      case 'Iniciando': case 'Conectando': return 'Conectando';
      case 'Reconectando': return 'Reconectando';
      case 'Parando': return 'Desligando';
      case 'Erro': return 'Erro';
      default: return 'Desconectado';
    }
  }
  function summaryText(s) {
    if (!s.total) return 'Nenhum perfil criado ainda.';
    const first = s.total + (s.total === 1 ? ' perfil criado' : ' perfis criados');
    const second = s.running ? s.running + ' em execução' : 'nenhum em execução';
    const third = s.stopped ? s.stopped + (s.stopped === 1 ? ' parado' : ' parados') : 'nenhum parado';
    return first + '. ' + second + '; ' + third + '.';
  }
  function isServiceNotice(text) {
    const t = String(text).toLowerCase();
    return ['servidor da velmora', 'servidor velmora', 'velmora server'].some((w) => t.includes(w)) &&
      ['não foi possível conectar', 'nao foi possivel conectar', 'desativado', 'indisponível', 'indisponivel']
        .some((w) => t.includes(w));
  }

  // ----- redraw helpers that keep focus, selection and scroll -----
  function setLog(id, text) {
    const box = $(id);
    if (box.value === text) return;
    const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    const { scrollTop, selectionStart, selectionEnd } = box;
    box.value = text;
    box.scrollTop = atBottom ? box.scrollHeight : scrollTop;
    if (document.activeElement === box) box.setSelectionRange(selectionStart, selectionEnd);
  }
  return { showModal, hideModal, showTab, call, alertBox, info, success, danger, announce, stateLabel, summaryText,
    isServiceNotice, setLog, GENERIC_FAILURE };
})();
