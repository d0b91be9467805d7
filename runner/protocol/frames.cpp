/*
 * Turns the records exchanged by the desktop and the sandbox into framed JSON and back. Outgoing,
 * encode builds the body and write_frame puts the length before it; incoming, read_frame cuts one
 * body from the stream and a decode function reads `type` first, then the members of that record.
 * The steps are separate: size is checked when framing, content when decoding. Nothing is kept
 * between calls, as the position in the stream is the descriptor's own.
 */
#include "runner/protocol/frames.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace talvick::runner::protocol {
namespace {

using core::OrderedJson;

// The order is that of FailureKind: failure_name uses the enum value as index and
// failure_from_name turns the index back, as with Memory, 2 and "memory". A new kind must go in
// both at the same place.
constexpr std::string_view kFailureNames[] = {"time",   "fuel",   "memory",  "stack",
                                              "output", "script", "internal"};

core::Error bad(std::string text) { return core::Error(core::ErrorKind::InvalidInput, std::move(text)); }

// Reading one message's members: required or nullable, each of one JSON type.
struct Members {
  // Only a reference: the parsed value must outlive this, and also the pointers that find and any
  // give out.
  const Json& object;

  const Json* find(std::string_view name) const {
    auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
  }
  // Negative numbers and fractions are refused, not converted: -1 and 1.5 both fail here.
  core::Result<std::uint64_t> u64(std::string_view name) const {
    const Json* v = find(name);
    if (!v) return std::unexpected(core::missing_field(name));
    if (!v->is_number_unsigned()) return std::unexpected(bad(fmt_type(name, "an unsigned integer")));
    return v->get<std::uint64_t>();
  }
  core::Result<std::string> text(std::string_view name) const {
    const Json* v = find(name);
    if (!v) return std::unexpected(core::missing_field(name));
    if (!v->is_string()) return std::unexpected(bad(fmt_type(name, "a string")));
    return v->get<std::string>();
  }
  // A missing member and an explicit null both give none; only another type is an error.
  core::Result<std::optional<std::string>> optional_text(std::string_view name) const {
    const Json* v = find(name);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(bad(fmt_type(name, "a string or null")));
    return std::optional<std::string>(v->get<std::string>());
  }
  core::Result<bool> boolean(std::string_view name) const {
    const Json* v = find(name);
    if (!v) return std::unexpected(core::missing_field(name));
    if (!v->is_boolean()) return std::unexpected(bad(fmt_type(name, "a boolean")));
    return v->get<bool>();
  }
  // Only a missing member is an error; a JSON null counts as a value, so a run may have a null
  // input.
  core::Result<const Json*> any(std::string_view name) const {
    const Json* v = find(name);
    if (!v) return std::unexpected(core::missing_field(name));
    return v;
  }
  static std::string fmt_type(std::string_view name, std::string_view expected) {
    return "`" + std::string(name) + "` must be " + std::string(expected);
  }
};

core::Result<Json> parse_body(std::string_view body) {
  core::JsonReadOptions options;
  // A repeated name fails the whole message, so which of two `id` values counts never has to be
  // decided.
  options.duplicates = core::DuplicateMembers::Refused;
  auto value = core::parse_json<Json>(body, options);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(bad("a message must be a JSON object"));
  return value;
}

core::Result<Limits> read_limits(const Json& value) {
  if (!value.is_object()) return std::unexpected(bad("`limits` must be an object"));
  Members m{value};
  Limits limits;
  limits.ms = TRY(m.u64("ms"));
  const std::uint64_t mb = TRY(m.u64("memoryMb"));
  // Checked before the cast, which would drop the high bits: 4,294,967,296 would become 0.
  if (mb > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(bad("`memoryMb` must be an unsigned 32-bit integer"));
  limits.memory_mb = static_cast<std::uint32_t>(mb);
  limits.fuel = TRY(m.u64("fuel"));
  return limits;
}

core::Result<RunResult> read_run_result(const Json& value) {
  if (!value.is_object()) return std::unexpected(bad("`result` must be an object"));
  Members m{value};
  RunResult r;
  if (const Json* out = m.find("output")) r.output = *out;
  const auto failure = TRY(m.optional_text("failure"));
  if (failure) {
    r.failure = failure_from_name(*failure);
    // An unknown name is an error; left as none, it would make a failed run look like one that
    // succeeded.
    if (!r.failure) return std::unexpected(core::unknown_variant(*failure, kFailureNames));
  }
  r.message = TRY(m.optional_text("message"));
  const Json* logs = TRY(m.any("logs"));
  if (!logs->is_array()) return std::unexpected(bad("`logs` must be an array of strings"));
  for (const auto& line : *logs) {
    if (!line.is_string()) return std::unexpected(bad("`logs` must be an array of strings"));
    r.logs.push_back(line.get<std::string>());
  }
  r.elapsed_ms = TRY(m.u64("elapsedMs"));
  r.fuel_used = TRY(m.u64("fuelUsed"));
  return r;
}

OrderedJson optional_json(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// write may take only part of the data, so the loop goes on from where it stopped. After a failure
// midway, part of a frame may already be out, and the stream can't carry another.
core::Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::ErrorKind::Io, std::strerror(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Reads up to size bytes; fewer only at the end of the stream.
core::Result<std::size_t> read_up_to(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::ErrorKind::Io, std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Put together byte by byte, so the result doesn't depend on the machine's byte order: 00 00 40 00
// gives 0x40 << 16 = 4,194,304. The casts come before the shifts, since p[3] as a signed int could
// overflow at << 24.
std::uint32_t length_of(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::string_view failure_name(FailureKind kind) { return kFailureNames[static_cast<int>(kind)]; }

std::optional<FailureKind> failure_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kFailureNames); ++i)
    if (kFailureNames[i] == name) return static_cast<FailureKind>(i);
  return std::nullopt;
}

OrderedJson run_result_json(const RunResult& r) {
  OrderedJson j = OrderedJson::object();
  // Goes through text because Json and OrderedJson are different types; the members of the output
  // keep the order they have in that text.
  j["output"] = OrderedJson::parse(core::to_json_text(r.output));
  j["failure"] = r.failure ? OrderedJson(std::string(failure_name(*r.failure))) : OrderedJson(nullptr);
  j["message"] = optional_json(r.message);
  j["logs"] = r.logs;
  j["elapsedMs"] = r.elapsed_ms;
  j["fuelUsed"] = r.fuel_used;
  return j;
}

std::string encode(const ToRunner& message) {
  // OrderedJson writes members in the order they are added, so the order of these lines is the
  // order on the wire.
  OrderedJson j = OrderedJson::object();
  if (const auto* run = std::get_if<Run>(&message)) {
    j["type"] = "run";
    j["id"] = run->id;
    j["source"] = run->source;
    j["input"] = OrderedJson::parse(core::to_json_text(run->input));
    j["files"] = run->files;
    j["limits"] = OrderedJson{{"ms", run->limits.ms}, {"memoryMb", run->limits.memory_mb},
                              {"fuel", run->limits.fuel}};
  } else {
    // File is the only other alternative; with a third one in ToRunner, std::get would throw here
    // for it.
    const auto& file = std::get<File>(message);
    j["type"] = "file";
    j["id"] = file.id;
    j["text"] = optional_json(file.text);
    j["error"] = optional_json(file.error);
  }
  return core::to_json_text(j);
}

std::string encode(const FromRunner& message) {
  OrderedJson j = OrderedJson::object();
  if (const auto* ready = std::get_if<Ready>(&message)) {
    j["type"] = "ready";
    j["sandboxed"] = ready->sandboxed;
  } else if (const auto* read = std::get_if<ReadFile>(&message)) {
    j["type"] = "readFile";
    j["id"] = read->id;
    j["handle"] = read->handle;
  } else {
    const auto& done = std::get<Done>(message);
    j["type"] = "done";
    j["id"] = done.id;
    j["result"] = run_result_json(done.result);
  }
  return core::to_json_text(j);
}

core::Result<ToRunner> decode_to_runner(std::string_view body) {
  const Json value = TRY(parse_body(body));
  Members m{value};
  const std::string type = TRY(m.text("type"));
  if (type == "run") {
    Run run;
    run.id = TRY(m.u64("id"));
    run.source = TRY(m.text("source"));
    // The value is copied out, as the pointer leads into `value`, which ends with this function.
    run.input = *TRY(m.any("input"));
    run.files = TRY(m.boolean("files"));
    run.limits = TRY(read_limits(*TRY(m.any("limits"))));
    return ToRunner(std::move(run));
  }
  if (type == "file") {
    File file;
    file.id = TRY(m.u64("id"));
    file.text = TRY(m.optional_text("text"));
    file.error = TRY(m.optional_text("error"));
    return ToRunner(std::move(file));
  }
  return std::unexpected(core::unknown_variant(type, {"run", "file"}));
}

core::Result<FromRunner> decode_from_runner(std::string_view body) {
  const Json value = TRY(parse_body(body));
  Members m{value};
  const std::string type = TRY(m.text("type"));
  // A false `sandboxed` decodes like a true one; acting on it is left to the caller.
  if (type == "ready") return FromRunner(Ready{TRY(m.boolean("sandboxed"))});
  if (type == "readFile") {
    ReadFile read;
    read.id = TRY(m.u64("id"));
    read.handle = TRY(m.text("handle"));
    return FromRunner(std::move(read));
  }
  if (type == "done") {
    Done done;
    done.id = TRY(m.u64("id"));
    done.result = TRY(read_run_result(*TRY(m.any("result"))));
    return FromRunner(std::move(done));
  }
  return std::unexpected(core::unknown_variant(type, {"ready", "readFile", "done"}));
}

core::Result<std::string> frame_bytes(std::string_view body) {
  // This check also makes the 32-bit cast below lossless.
  if (body.size() > kMaxFrameBody) return core::fail(core::ErrorKind::InvalidInput, std::string(kFrameTooLarge));
  std::string out(4 + body.size(), '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  // Lowest byte first: a 300-byte body gives 44, 1, 0, 0, as 300 = 1 x 256 + 44.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

core::Status write_frame(int fd, std::string_view body) {
  // The frame is built whole before the first byte goes out, so a refused body leaves the stream
  // as it was.
  const std::string bytes = TRY(frame_bytes(body));
  return write_all(fd, bytes.data(), bytes.size());
}

core::Result<std::optional<std::string>> read_frame(int fd) {
  unsigned char prefix[4];
  const std::size_t got = TRY(read_up_to(fd, reinterpret_cast<char*>(prefix), 4));
  if (got < 4) return std::optional<std::string>();
  const std::uint32_t length = length_of(prefix);
  // Comes before the allocation, since four bytes can announce almost 4 GiB.
  if (length > kMaxFrameBody) return core::fail(core::ErrorKind::InvalidInput, std::string(kFrameTooLarge));
  // A length of 0 gives an empty string, which is a frame and not the end of the stream.
  std::string body(length, '\0');
  const std::size_t read = TRY(read_up_to(fd, body.data(), length));
  if (read < length) return core::fail(core::ErrorKind::Io, "the stream ended inside a frame");
  return std::optional<std::string>(std::move(body));
}

core::Result<std::optional<std::string>> take_frame(std::string_view& bytes) {
  if (bytes.size() < 4) {
    // Dropping the rest lets a loop that runs until the view is empty stop here.
    bytes = {};
    return std::optional<std::string>();
  }
  const std::uint32_t length = length_of(reinterpret_cast<const unsigned char*>(bytes.data()));
  if (length > kMaxFrameBody) return core::fail(core::ErrorKind::InvalidInput, std::string(kFrameTooLarge));
  // The size is at least 4 here, so the subtraction can't wrap. On this error and the one above,
  // the view is left unmoved.
  if (bytes.size() - 4 < length) return core::fail(core::ErrorKind::Io, "the stream ended inside a frame");
  std::string body(bytes.substr(4, length));
  bytes.remove_prefix(4 + length);
  return std::optional<std::string>(std::move(body));
}

}  // namespace talvick::runner::protocol
