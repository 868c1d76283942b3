// A page for the dialog test: once the channel is open it asks for the host's file dialogs one
// after the other and reports each answer through the console: the project save, move and folder
// dialogs, three saves and a load through the file routes, and last the project open dialog, whose
// outcome the page never hears of. The host's file log keeps the console lines (run with --verbose).
(function () {
  'use strict';
  var query = new URLSearchParams(window.location.search);
  var socket = new WebSocket(query.get('wsUrl'));
  var waiting = {};
  var nextId = 1;

  // Sends `method` and reports its answer, as `what` and the text `describe` makes of it.
  function ask(method, values, what, describe) {
    return function () {
      var id = String(nextId++);
      socket.send(JSON.stringify({ jsonrpc: '2.0', id: id, method: method, params: { values: values } }));
      return new Promise(function (resolve) { waiting[id] = resolve; }).then(function (message) {
        console.info(what + ' ' + describe(message.result || {}, message.error));
      });
    };
  }
  function fetched(what, path, options) {
    return function () {
      return fetch(path, options).then(function (response) { console.info(what + ' ' + response.status); });
    };
  }
  function saved(name) {
    var form = new FormData();
    form.append('name', name);
    form.append('file', new Blob([name + ' bytes'], { type: 'application/octet-stream' }), name);
    return fetched('saveAs ' + name, '/files/saveAs', { method: 'POST', body: form });
  }

  socket.addEventListener('message', function (event) {
    var message = JSON.parse(event.data);
    if (waiting[message.id]) waiting[message.id](message);
  });
  socket.addEventListener('open', function () {
    document.body.className = 'connected';
    console.info('channel open');
    [ask('/projects/saveAs', { projectId: 'unknown' }, 'projects/saveAs', function (r) { return r.filePath; }),
     ask('/projects/move', { projectId: 'unknown' }, 'projects/move', function (r, error) { return error; }),
     ask('device/selectFolder', { interactive: true, initialFolder: 'documents' }, 'device/selectFolder',
         function (r) { return r.path ? r.path.name : 'none'; }),
     saved('MyRobot.kpr'), saved('Second.kpr'), saved('Third.kpr'), fetched('load', '/files/load?types=kpr'),
     ask('/projects/showOpenDialog', {}, 'projects/showOpenDialog', function () { return 'asked'; })]
      .reduce(function (done, step) { return done.then(step); }, Promise.resolve());
  });
})();
