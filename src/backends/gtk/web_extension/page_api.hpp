// The page-side half of the command bridge, installed by the web-process
// extension in every frame before the frame's own scripts run. The text is a
// function expression; the extension calls it with its native post function,
// so the post function itself is never reachable as a global. It gives back
// the frame's event dispatcher, which the extension keeps for the app's
// events and which no page script can reach.
#pragma once

namespace selka::backends::gtk::extension {

// The page API captures the built-ins it uses at install time, numbers each call and keeps its
// promise callbacks in a map until the extension's one settle callback answers that number.
// ArrayBuffers and views go as bytes, while values that invoke stringifies go as JSON text through
// postJson. Listeners are kept per event name by id; the returned deliver parses each payload once
// and runs a snapshot of the handlers, rethrowing any handler's exception from a timer. The second
// script, in a frame that is not the top, makes media requests reject when the top's origin
// differs or cannot be read.
inline constexpr char kPageApiScript[] = R"js((function (post, postJson) {
  'use strict';
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var Prom = Promise;
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  var tag = Object.prototype.toString;
  var isView = ArrayBuffer.isView;
  var Bytes = Uint8Array;
  var Registry = Map;
  var later = setTimeout;
  // A command's name goes whole, a NUL in it included: the extension reads
  // every byte. A lone surrogate, which has no UTF-8 form, goes as U+FFFD:
  // the engine's conversion to UTF-8 would end the name there. Bound now,
  // so that nothing the page changes later stands in for it.
  var wellFormed = Function.prototype.call.bind(String.prototype.toWellFormed);

  // The calls in flight, by number. The extension answers every call through
  // one function, so no call hands it callbacks of its own to wrap.
  var pending = new Registry();
  var nextCall = 1;

  // The answer to call `id`: JSON text from the app, or a plain text when the
  // call failed before it got there (`isJson` false).
  function settle(id, ok, text, isJson) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var value = text;
    if (isJson) {
      try {
        value = parse(text);
      } catch (e) {
        value = text;
      }
    }
    (ok ? call[0] : call[1])(value);
  }

  // `stringified`: the body is this script's own JSON.stringify output, which
  // holds no NUL and no lone surrogate, so it may travel as plain text.
  // Text from the page goes as it is, every byte of it.
  function send(command, kind, body, stringified) {
    return new Prom(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, [resolve, reject]);
      if (stringified) postJson(command, body, id, settle);
      else post(command, kind, body, id, settle);
    });
  }

  function badName(command) {
    return typeof command !== 'string' || command.length === 0;
  }

  // Arguments: a JSON-representable value (an object as a rule), or raw
  // bytes (ArrayBuffer or any view on one).
  function invoke(command, args) {
    if (badName(command)) return Prom.reject('invalid command name: expected a non-empty string');
    command = wellFormed(command);
    if (tag.call(args) === '[object ArrayBuffer]') return send(command, 'bytes', new Bytes(args));
    if (isView(args)) return send(command, 'bytes', new Bytes(args.buffer, args.byteOffset, args.byteLength));
    var text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (e) {
      return Prom.reject('invalid arguments: ' + (e && e.message ? e.message : String(e)));
    }
    if (typeof text !== 'string') return Prom.reject('invalid arguments: the value has no JSON form');
    return send(command, 'json', text, true);
  }

  // Arguments already serialised as JSON text; the app parses them strictly.
  function invokeJson(command, text) {
    if (badName(command)) return Prom.reject('invalid command name: expected a non-empty string');
    if (typeof text !== 'string') return Prom.reject('invalid arguments: expected JSON text');
    command = wellFormed(command);
    return send(command, 'json', text);
  }

  var listeners = new Registry();  // event name -> Map(id -> handler)
  var nextId = 1;

  function unlistenId(name, id) {
    var byId = listeners.get(name);
    if (!byId) return;
    byId.delete(id);
    if (byId.size === 0) listeners.delete(name);
  }

  function listen(name, handler) {
    if (typeof name !== 'string') return Prom.reject('invalid event name: expected a string');
    if (typeof handler !== 'function') return Prom.reject('invalid event handler: expected a function');
    var id = nextId++;
    var byId = listeners.get(name);
    if (!byId) {
      byId = new Registry();
      listeners.set(name, byId);
    }
    byId.set(id, handler);
    return Prom.resolve(function () { unlistenId(name, id); });
  }

  function unlisten(name, handler) {
    var byId = listeners.get(name);
    if (!byId) return;
    byId.forEach(function (h, id) { if (h === handler) unlistenId(name, id); });
  }

  // Called by the extension for each event from the app, with the payload as
  // JSON text (null for none). A throwing handler does not keep the others
  // from running.
  function deliver(name, payloadText) {
    var byId = listeners.get(name);
    if (!byId) return;
    var payload = payloadText === null ? null : parse(payloadText);
    var event = freeze({ name: name, payload: payload });
    var handlers = [];
    byId.forEach(function (h) { handlers.push(h); });
    for (var i = 0; i < handlers.length; i++) {
      try {
        handlers[i](event);
      } catch (e) {
        later(function () { throw e; });
      }
    }
  }

  var api = {};
  define(api, 'core', { value: freeze({ invoke: invoke, invokeJson: invokeJson }), enumerable: true });
  define(api, 'event', { value: freeze({ listen: listen, unlisten: unlisten }), enumerable: true });
  define(window, 'selka', { value: api, enumerable: true, writable: false, configurable: false });
  return deliver;
}))js";

// Run in every frame before its own scripts: a frame of another origin than
// the page's may not ask for the microphone. The engine names no requesting
// frame when it asks the application, so such a frame is refused here.
inline constexpr char kForeignFrameMediaScript[] = R"js((function () {
  'use strict';
  if (window === window.top) return;
  var same = false;
  try {
    same = window.top.location.origin === window.location.origin;
  } catch (e) {
    same = false;
  }
  if (same) return;
  var refuse = function () {
    return Promise.reject(new DOMException('The request is not allowed in this frame.', 'NotAllowedError'));
  };
  var lock = function (object, name) {
    if (object && name in object)
      Object.defineProperty(object, name, { value: refuse, writable: false, configurable: false });
  };
  lock(window.MediaDevices && window.MediaDevices.prototype, 'getUserMedia');
  lock(window.MediaDevices && window.MediaDevices.prototype, 'getDisplayMedia');
  lock(window.Navigator && window.Navigator.prototype, 'webkitGetUserMedia');
  lock(window.Navigator && window.Navigator.prototype, 'getUserMedia');
}))js";

}  // namespace selka::backends::gtk::extension
