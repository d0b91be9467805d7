/*
 * Carries calls from a page into the program and their answers back. The script made by
 * bridge_script posts each call as JSON text, parse_page_message turns such text into a
 * PageMessage, and Bridge::handle checks permission before passing it on: names beginning with
 * "plugin:" go to the shell's own event and opener operations, the rest to the installed command
 * handler. Answers travel through the call's Reply. Listeners live in two places under the same
 * id, the page's map and the hub, and the script keeps them in step.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include <array>

#include "core/crypto.h"
#include "shell/window.h"

namespace talvick::shell {

namespace {

// Listing a name here does not make it work: handle_shell_operation needs a branch for it too, or
// the call ends as not found.
constexpr std::array<std::string_view, 4> kEventOperations = {kEventListen, kEventUnlisten,
                                                              kEventEmit, kEventEmitTo};
constexpr std::array<std::string_view, 2> kOpenerOperations = {kOpenerOpenUrl, kOpenerReveal};

std::string bad_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The JSON arguments of a shell operation, as an object.
core::Result<const core::Json*> object_args(const PageCall& call) {
  // The arguments may hold raw bytes instead of JSON; get_if then gives null, and the call is
  // refused like any other non-object.
  const auto* json = std::get_if<core::Json>(&call.message.args);
  if (!json || !json->is_object()) {
    return core::fail(
        core::ErrorKind::InvalidInput,
        fmt::format("invalid args for command `{}`: expected an object", call.message.name));
  }
  // Points into the call itself, so it is valid only while the call lives and its arguments are
  // not moved away.
  return json;
}

// A missing key and a wrong type give different messages. A null value counts as a wrong type
// here; optional_text_arg accepts it.
core::Result<std::string> text_arg(const core::Json& args, std::string_view command,
                                   std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) {
    return core::fail(
        core::ErrorKind::InvalidInput,
        bad_args(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  if (!it->is_string()) {
    return core::fail(
        core::ErrorKind::InvalidInput,
        bad_args(command, key, core::describe_unexpected(*it) + ", expected a string"));
  }
  return it->get<std::string>();
}

core::Result<std::optional<std::string>> optional_text_arg(const core::Json& args,
                                                           std::string_view command,
                                                           std::string_view key) {
  auto it = args.find(key);
  // Missing and null both mean none, but any other non-string still fails through text_arg.
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(text_arg(args, command, key)));
}

// Accepts a whole, non-negative number however the JSON stores it: 7 and 7.0 both give 7, while
// -1, 1.5 and "7" are refused.
core::Result<std::uint64_t> id_arg(const core::Json& args, std::string_view command,
                                   std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) {
    return core::fail(
        core::ErrorKind::InvalidInput,
        bad_args(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::uint64_t(it->get<std::int64_t>());
  }
  if (it->is_number_float()) {
    // The range is tested before the cast because converting a negative or too large double to an
    // unsigned integer is undefined. Casting back catches fractions: 1.5 becomes 1, which no
    // longer equals 1.5.
    double d = it->get<double>();
    // Page ids are JavaScript numbers: whole and within the exactly representable range.
    if (d >= 0 && d <= 9007199254740991.0 && double(std::uint64_t(d)) == d) {
      return std::uint64_t(d);
    }
  }
  return core::fail(core::ErrorKind::InvalidInput,
                    bad_args(command, key, core::describe_unexpected(*it) + ", expected u64"));
}

// The payload may be any JSON value, and a missing one is sent as null, so emitting without a
// payload is no error.
core::Json payload_arg(const core::Json& args) {
  auto it = args.find("payload");
  return it == args.end() ? core::Json(nullptr) : *it;
}

}  // namespace

std::span<const std::string_view> event_operations() { return kEventOperations; }
std::span<const std::string_view> opener_operations() { return kOpenerOperations; }

PageOrigin origin_of(std::string_view page_uri) {
  // The slash ends the host part. Without it, an address whose host merely begins with the same
  // text would count as local.
  std::string prefix = std::string(kPageOrigin) + "/";
  if (page_uri == kPageOrigin || page_uri.starts_with(prefix)) return PageOrigin::Local;
  return PageOrigin::Remote;
}

// Puts the slash in itself, so the page is given without a leading one, as in "index.html".
std::string page_url(std::string_view page) { return fmt::format("{}/{}", kPageOrigin, page); }

// Needs both the flag and the environment value, which must be exactly "1"; either alone changes
// nothing. The null check must come first, since a string_view cannot be made from a null pointer.
bool automation_requested(std::span<const std::string> args, const char* env_value) {
  if (!env_value || std::string_view(env_value) != "1") return false;
  for (const std::string& a : args) {
    if (a == "--automation") return true;
  }
  return false;
}

core::Result<PageMessage> parse_page_message(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) {
    return core::fail(core::ErrorKind::InvalidInput, "The page sent a call the shell can't read.");
  }
  const core::Json& m = *parsed;
  auto cmd = m.find("cmd");
  if (cmd == m.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return core::fail(core::ErrorKind::InvalidInput, "The page sent a call without a command.");
  }
  PageMessage out;
  out.name = cmd->get<std::string>();
  // Raw bytes win: when "raw" is present, "args" is ignored, and a bad "raw" fails the call
  // instead of falling back to it.
  if (auto raw = m.find("raw"); raw != m.end()) {
    if (!raw->is_string()) {
      return core::fail(core::ErrorKind::InvalidInput,
                        "The page sent a call the shell can't read.");
    }
    auto bytes = core::base64_decode(raw->get_ref<const std::string&>());
    if (!bytes) {
      return core::fail(core::ErrorKind::InvalidInput,
                        "The page sent a call the shell can't read.");
    }
    out.args = RawBody{std::move(*bytes)};
  } else if (auto args = m.find("args"); args != m.end()) {
    // Taken as sent, whatever its JSON type; the receiver has to check the shape, as object_args
    // does for the shell operations.
    out.args = *args;
  } else {
    // An empty object lets a call without arguments pass the same object check as one with them.
    out.args = core::Json::object();
  }
  return out;
}

void Bridge::handle(PageCall call, App& app) const {
  const std::string& name = call.message.name;
  // Permission is settled before the name is looked up, so a forbidden name gets the permission
  // message whether or not such a command exists.
  if (auto allowed = check_call(*permissions_, name, call.label, call.origin); !allowed) {
    call.reply->reject(allowed.error().message);
    return;
  }
  // The prefix is reserved: a name that begins with it never reaches the installed command
  // handler, even when no shell operation matches.
  if (name.starts_with("plugin:")) {
    handle_shell_operation(call, app);
    return;
  }
  // A second owner of the reply, because call.reply is moved into the Call below and may still be
  // needed to reject an unknown command.
  std::shared_ptr<Reply> reply = call.reply;
  if (!commands_) {
    reply->reject(not_found_text(name));
    return;
  }
  // `name` refers to the string that is moved out on the next line, so the rejection text needs
  // its own copy.
  std::string command = name;
  Call c{std::move(call.message.name), std::move(call.message.args), std::move(call.label),
         std::move(call.reply), &app};
  // False means the handler does not know the command. On true nothing more is sent from here, so
  // answering is left to the handler.
  if (!commands_(std::move(c))) reply->reject(not_found_text(command));
}

// Every path through here settles the reply once and then returns; a new branch must do the same,
// or the page's promise would stay pending or be answered twice.
void Bridge::handle_shell_operation(PageCall& call, App& app) const {
  const std::string& name = call.message.name;
  Reply& reply = *call.reply;
  auto answer = [&](core::Status s) {
    if (s) {
      reply.resolve(nullptr);
    } else {
      reply.reject(s.error().message);
    }
  };
  // Arguments are checked before the name, so even an unknown operation called with raw bytes gets
  // the argument error.
  auto args_r = object_args(call);
  if (!args_r) return answer(std::unexpected(args_r.error()));
  const core::Json& args = **args_r;

  if (name == kEventListen) {
    auto event = text_arg(args, name, "event");
    if (!event) return answer(std::unexpected(event.error()));
    auto id = id_arg(args, name, "handler");
    if (!id) return answer(std::unexpected(id.error()));
    auto target = optional_text_arg(args, name, "target");
    if (!target) return answer(std::unexpected(target.error()));
    // Each page counts its ids from 1, so two pages can both send id 1; the webview passed along
    // tells them apart.
    auto s = hub_.listen(call.webview, *event, *id, std::move(*target));
    if (!s) return answer(s);
    reply.resolve(*id);
    return;
  }
  if (name == kEventUnlisten) {
    // The key is "id" here but "handler" when listening. The script also sends the event name,
    // which is not read.
    auto id = id_arg(args, name, "id");
    if (!id) return answer(std::unexpected(id.error()));
    hub_.unlisten(call.webview, *id);
    return answer({});
  }
  if (name == kEventEmit || name == kEventEmitTo) {
    auto event = text_arg(args, name, "event");
    if (!event) return answer(std::unexpected(event.error()));
    // emit returns nothing, so a bad name has to be refused before the call for the page to hear
    // of it.
    if (!is_valid_event_name(*event)) {
      return answer(core::fail(core::ErrorKind::InvalidInput, invalid_event_name_text()));
    }
    EventTarget target = EventTarget::all();
    // Only this form reads "target", and it requires one. Success means the event was handed over,
    // not that a window with that label exists.
    if (name == kEventEmitTo) {
      auto label = text_arg(args, name, "target");
      if (!label) return answer(std::unexpected(label.error()));
      target = EventTarget::window(std::move(*label));
    }
    app.emit(*event, payload_arg(args), target);
    return answer({});
  }
  if (name == kOpenerOpenUrl) {
    auto url = text_arg(args, name, "url");
    if (!url) return answer(std::unexpected(url.error()));
    return answer(app.open_url(*url));
  }
  if (name == kOpenerReveal) {
    auto path = text_arg(args, name, "path");
    if (!path) return answer(std::unexpected(path.error()));
    return answer(app.reveal_path(*path));
  }
  reply.reject(not_found_text(name));
}

std::string bridge_script(std::string_view label) {
  // The label is checked (letters, digits, "-/:_") before a window is built, and written as a
  // JSON string: nothing from a page or a payload ever becomes script text.
  std::string label_literal = core::to_json_text(core::Json(std::string(label)));
  // Unlistening removes the entry locally before the shell is told, so deliver skips ids it no
  // longer knows. A `once` entry is removed before its handler runs, so a handler that throws or
  // triggers the event again is not called twice. Bytes are turned into text in pieces of 0x8000
  // because apply passes each byte as an argument and engines limit those: 70,000 bytes go as
  // 32,768, 32,768 and 4,464. An answer that is a string is parsed as JSON; anything else resolves
  // to null.
  static constexpr std::string_view body = R"JS(
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TALVICK__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.talvick;
  var listeners = new Map();
  var nextId = 1;
  function sentence(reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }
  function base64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      if (!channel) {
        reject('The window shell\u2019s bridge is not available in this page.');
        return;
      }
      var message = { cmd: String(command) };
      if (args instanceof ArrayBuffer) {
        message.raw = base64(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        message.raw = base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.args = args === undefined ? {} : args;
      }
      var text;
      try {
        text = JSON.stringify(message);
      } catch (e) {
        reject(sentence(e));
        return;
      }
      channel.postMessage(text).then(function (answer) {
        resolve(typeof answer === 'string' ? JSON.parse(answer) : null);
      }, function (e) {
        reject(sentence(e));
      });
    });
  }
  function register(event, handler, options, once) {
    if (typeof handler !== 'function') return Promise.reject('The event handler is not a function.');
    var id = nextId++;
    var entry = { event: String(event), handler: handler, once: once };
    var unlisten = function () {
      if (!listeners.delete(id)) return;
      invoke('plugin:event|unlisten', { event: entry.event, id: id }).catch(function () {});
    };
    entry.unlisten = unlisten;
    // Stored before the shell hears of it, so that no delivery can arrive before its handler.
    listeners.set(id, entry);
    var args = { event: entry.event, handler: id };
    if (options && options.target !== undefined && options.target !== null) {
      args.target = String(options.target);
    }
    return invoke('plugin:event|listen', args).then(function () {
      return unlisten;
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }
  function deliver(text) {
    var message = JSON.parse(text);
    message.ids.forEach(function (id) {
      var entry = listeners.get(id);
      if (!entry || entry.event !== message.event) return;
      if (entry.once) entry.unlisten();
      try {
        entry.handler({ event: message.event, id: id, payload: message.payload });
      } catch (e) {
        console.error(e);
      }
    });
  }
  var api = {
    label: label,
    invoke: invoke,
    listen: function (event, handler, options) { return register(event, handler, options, false); },
    once: function (event, handler, options) { return register(event, handler, options, true); },
    emit: function (event, payload) {
      return invoke('plugin:event|emit', {
        event: String(event), payload: payload === undefined ? null : payload,
      }).then(function () {});
    },
    emitTo: function (target, event, payload) {
      return invoke('plugin:event|emit_to', {
        target: String(target), event: String(event), payload: payload === undefined ? null : payload,
      }).then(function () {});
    },
  };
  Object.defineProperty(api, '__deliver', { value: deliver });
  Object.freeze(api);
  Object.defineProperty(window, '__TALVICK__', {
    value: api, enumerable: false, configurable: false, writable: false,
  });
)JS";
  // Doubled braces stand for single ones in the format text. The body goes in as an argument, so
  // its own braces are left alone; moved into the format text, each would need doubling. The label
  // is declared first because the body reads it.
  return fmt::format("(function () {{\n  var label = {};{}}})();\n", label_literal, body);
}

}  // namespace talvick::shell
