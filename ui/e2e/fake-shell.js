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

  const backend = {
    subscription: view(0),
    // The subscription that an import of `validLink` brings.
    importable: view(40),
    validLink: 'https://provider.test/sub/abc',
    connected: false,
    message: 'Не подключено',
    // Milliseconds before a command answers.
    delays: {},
    // A command mapped to a text fails once with it.
    failNext: {},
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
      case 'pending_import':
      case 'cancel_node_checks':
        return null;
      case 'list_running_apps':
        return [];
      case 'update_status':
        return { enabled: false, phase: 'disabled', version: null, notes: null, received: 0, total: null, error: null };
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
          try {
            resolve(JSON.parse(JSON.stringify(run(command, args))));
          } catch (error) {
            reject(String(error));
          }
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
