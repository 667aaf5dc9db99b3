// A scripted back end behind a stand-in of the shell's page-side script, loaded into the browser
// before the page. The page talks to it through its real bridge; tests steer it through
// `window.__fakeBackend`.
(() => {
  const callbacks = new Map();
  let nextCallback = 1;
  let nextListener = 1;
  const listeners = new Map();

  function servers(count) {
    const flags = ['de', 'nl', 'fi', 'us', 'gb', 'fr', 'se', 'jp', 'pl', 'ch'];
    const protocols = ['VLESS Reality', 'VLESS XHTTP', 'Hysteria2'];
    return Array.from({ length: count }, (_, i) => {
      const code = flags[i % flags.length];
      const pair = Array.from(code.toUpperCase(), (c) =>
        String.fromCodePoint(0x1f1e6 + c.charCodeAt(0) - 65),
      ).join('');
      return {
        id: `server-${i + 1}`,
        name: `${pair} ${['Frankfurt', 'Amsterdam', 'Helsinki', 'New York', 'London', 'Paris', 'Stockholm', 'Tokyo', 'Warsaw', 'Zürich'][i % 10]} ${i + 1}`,
        protocol: protocols[i % protocols.length],
      };
    });
  }

  function view(count, selected) {
    return {
      configured: count > 0,
      skippedServers: 0,
      servers: servers(count),
      selectedServerId: count > 0 ? selected ?? 'server-1' : null,
    };
  }

  const idleUpdate = () => ({
    enabled: true,
    phase: 'idle',
    version: null,
    notes: null,
    received: 0,
    total: null,
    error: null,
  });

  const backend = {
    subscription: view(0),
    runningApps: [
      { name: 'Discord', path: 'Discord.exe', processCount: 4 },
      { name: 'Google Chrome', path: 'chrome.exe', processCount: 12 },
      { name: 'Microsoft Edge', path: 'msedge.exe', processCount: 3 },
      { name: 'Mozilla Firefox', path: 'firefox.exe', processCount: 21 },
      { name: 'Notepad++', path: 'notepad++.exe', processCount: 1 },
      { name: 'Slack', path: 'Slack.exe', processCount: 2 },
      { name: 'Telegram', path: 'Telegram.exe', processCount: 1 },
    ],
    // The update channel: `update` is what update_status reports; a check finds `offer` (or
    // nothing when null); a download brings `packageSize` bytes, `downloadChunk` every
    // `downloadEveryMs`, announcing the size when `announceSize`.
    update: idleUpdate(),
    idleUpdate,
    offer: null,
    checkMs: 300,
    packageSize: 5 * 1048576,
    downloadChunk: 1048576,
    downloadEveryMs: 250,
    announceSize: true,
    // A text here makes the next install fail with it, the status going back to "ready".
    installFailure: null,
    updateBusy: false,
    cancelDownload: false,
    // Node checks: the table that node_check_status reports, `nodeCheckMs` per group of three.
    nodes: { running: false, results: [] },
    nodeCheckMs: 200,
    nodesCancelled: false,
    // The subscription that an import of `validLink`, or an accepted offer, brings.
    importable: view(40),
    // The import offer that pending_import reports: {id, host} or null.
    pendingOffer: null,
    // Makes a new offer for a link to `host` and announces it, as an import link does.
    offerFrom(host) {
      backend.pendingOffer = { id: crypto.randomUUID(), host };
      backend.emit('subscription-import-offered');
    },
    validLink: 'https://provider.test/sub/abc',
    connected: false,
    message: 'Не подключено',
    // Milliseconds before a command answers.
    delays: {},
    // A command mapped to a text fails once with it; in `failAlways`, every time until removed.
    failNext: {},
    failAlways: {},
    calls: [],
    // Commands named here wait until `release(command)` lets them answer.
    held: new Set(),
    waiting: [],
    release(command) {
      backend.held.delete(command);
      const ready = backend.waiting.filter((w) => w.command === command);
      backend.waiting = backend.waiting.filter((w) => w.command !== command);
      for (const w of ready) w.answer();
    },
    view,
    servers,
    emit(event) {
      for (const [id, entry] of listeners) {
        if (entry.event === event) callbacks.get(entry.handler)?.({ event, id, payload: null });
      }
    },
  };
  window.__fakeBackend = backend;

  function status() {
    return { connected: backend.connected, message: backend.message };
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const updateStatus = () => ({ ...backend.update });

  // The update commands share one busy guard, as the program's do.
  async function guarded(body) {
    if (backend.updateBusy) throw 'Обновление уже выполняется';
    backend.updateBusy = true;
    try {
      return await body();
    } finally {
      backend.updateBusy = false;
    }
  }

  async function checkUpdate() {
    if (backend.update.phase === 'ready') return updateStatus();
    backend.update = { ...backend.update, phase: 'checking', error: null };
    await sleep(backend.checkMs);
    const offer = backend.offer;
    backend.update = offer
      ? { ...backend.update, phase: 'available', version: offer.version, notes: offer.notes }
      : { ...backend.update, phase: 'current', version: null, notes: null };
    return updateStatus();
  }

  async function downloadUpdate() {
    if (backend.update.version === null) throw 'Сначала проверьте обновления';
    backend.cancelDownload = false;
    backend.update = {
      ...backend.update,
      phase: 'downloading',
      received: 0,
      total: backend.announceSize ? backend.packageSize : null,
      error: null,
    };
    while (backend.update.received < backend.packageSize) {
      await sleep(backend.downloadEveryMs);
      if (backend.cancelDownload) {
        backend.update = { ...backend.update, phase: 'available', error: null };
        return updateStatus();
      }
      const received = Math.min(backend.packageSize, backend.update.received + backend.downloadChunk);
      backend.update = { ...backend.update, received };
    }
    backend.update = { ...backend.update, phase: 'ready' };
    return updateStatus();
  }

  async function installUpdate() {
    if (backend.update.phase !== 'ready') throw 'Сначала скачайте и проверьте обновление';
    backend.update = { ...backend.update, phase: 'installing', error: null };
    await sleep(100);
    if (backend.installFailure !== null) {
      const failure = backend.installFailure;
      backend.installFailure = null;
      backend.update = { ...backend.update, phase: 'ready', error: failure };
      throw failure;
    }
    // The program ends for the installer: the call is never answered.
    return new Promise(() => {});
  }

  const nodeStatus = () => JSON.parse(JSON.stringify(backend.nodes));

  function setNode(id, state, latencyMs) {
    const entry = backend.nodes.results.find((e) => e.serverId === id);
    if (!entry) return;
    entry.state = state;
    entry.latencyMs = latencyMs;
    if (state !== 'queued' && state !== 'checking' && state !== 'cancelled') entry.checkedAt = Date.now();
  }

  // Servers answer in 40 ms and up; every fifth gives no response, every seventh fails to check.
  function outcome(index) {
    if (index % 7 === 6) return ['error', null];
    if (index % 5 === 4) return ['no_response', null];
    return ['reachable', 40 + ((index * 37) % 260)];
  }

  async function checkNodes() {
    if (backend.nodes.running) throw 'Проверка уже идёт';
    backend.nodes.running = true;
    backend.nodesCancelled = false;
    try {
      if (backend.connected) throw 'Сначала отключите VPN, затем измените подписку или сервер.';
      if (!backend.subscription.configured) throw 'Сначала добавьте подписку';
      const ids = backend.subscription.servers.map((s) => s.id);
      backend.nodes.results = ids.map((serverId) => ({
        serverId,
        state: 'queued',
        latencyMs: null,
        checkedAt: null,
      }));
      for (let start = 0; start < ids.length; start += 3) {
        if (backend.nodesCancelled) break;
        const chunk = ids.slice(start, start + 3);
        for (const id of chunk) setNode(id, 'checking', null);
        await sleep(backend.nodeCheckMs);
        chunk.forEach((id, i) => {
          if (backend.nodesCancelled) setNode(id, 'cancelled', null);
          else setNode(id, ...outcome(start + i));
        });
      }
    } finally {
      // The run ends before its final state is taken, so the answer says it is not running.
      for (const entry of backend.nodes.results) {
        if (entry.state === 'queued' || entry.state === 'checking') entry.state = 'cancelled';
      }
      backend.nodes.running = false;
    }
    return nodeStatus();
  }

  function run(command, args) {
    switch (command) {
      case 'get_subscription':
      case 'refresh_subscription':
        return backend.subscription;
      case 'vpn_status':
        return status();
      case 'start_vpn':
        backend.connected = true;
        backend.message = 'Подключено';
        return status();
      case 'stop_vpn':
        backend.connected = false;
        backend.message = 'Не подключено';
        return status();
      case 'select_server':
        if (backend.connected) throw 'Сначала отключите VPN, затем измените подписку или сервер.';
        if (!backend.subscription.servers.some((s) => s.id === args.serverId)) {
          throw 'Выбранный сервер не найден в подписке';
        }
        backend.subscription = { ...backend.subscription, selectedServerId: args.serverId };
        return backend.subscription;
      case 'import_subscription':
        if (args.subscriptionUrl !== backend.validLink) throw 'Некорректная ссылка подписки';
        backend.subscription = backend.importable;
        return backend.subscription;
      case 'open_subscription_page':
        return null;
      case 'pending_import':
        return backend.pendingOffer;
      case 'accept_import':
        if (backend.pendingOffer?.id !== args.id) {
          throw 'Ссылка устарела. Нажмите «Добавить в Tovrin VPN» на сайте ещё раз.';
        }
        if (backend.connected) throw 'Сначала отключите VPN, затем измените подписку или сервер.';
        backend.subscription = backend.importable;
        backend.pendingOffer = null;
        return backend.subscription;
      case 'dismiss_import':
        if (backend.pendingOffer?.id === args.id) backend.pendingOffer = null;
        return null;
      case 'list_running_apps':
        return backend.runningApps;
      case 'update_status':
        return updateStatus();
      case 'check_update':
        return guarded(checkUpdate);
      case 'download_update':
        return guarded(downloadUpdate);
      case 'cancel_update':
        if (backend.update.phase === 'downloading') backend.cancelDownload = true;
        return updateStatus();
      case 'install_update':
        return guarded(installUpdate);
      case 'check_nodes':
        return checkNodes();
      case 'node_check_status':
        return nodeStatus();
      case 'cancel_node_checks':
        backend.nodesCancelled = true;
        return null;
      case 'event/listen': {
        const id = nextListener++;
        listeners.set(id, { event: args.event, handler: args.handler });
        return id;
      }
      case 'event/unlisten':
        listeners.delete(args.eventId);
        return null;
      default:
        throw `unknown command ${command}`;
    }
  }

  window.__TOVRIN_SHELL__ = {
    invoke(command, args) {
      backend.calls.push({ command, args });
      return new Promise((resolve, reject) => {
        const answer = () => setTimeout(() => {
          const failure = backend.failNext[command];
          if (failure !== undefined) {
            delete backend.failNext[command];
            reject(failure);
            return;
          }
          if (backend.failAlways[command] !== undefined) {
            reject(backend.failAlways[command]);
            return;
          }
          // A long command's answer comes when its work has ended.
          Promise.resolve()
            .then(() => run(command, args))
            .then(
              (value) => resolve(JSON.parse(JSON.stringify(value))),
              (error) => reject(String(error)),
            );
        }, backend.delays[command] ?? 5);
        if (backend.held.has(command)) backend.waiting.push({ command, answer });
        else answer();
      });
    },
    async listen(event, handler) {
      const handlerId = `h-${nextCallback++}`;
      callbacks.set(handlerId, handler);
      const eventId = await window.__TOVRIN_SHELL__.invoke('event/listen', {
        event,
        target: { kind: 'Any' },
        handler: handlerId,
      });
      return () => {
        callbacks.delete(handlerId);
        return window.__TOVRIN_SHELL__.invoke('event/unlisten', { event, eventId });
      };
    },
  };
})();
