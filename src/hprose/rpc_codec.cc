/*
 * Turns RPC calls and replies into tagged byte strings and back, leaving the values themselves to
 * Writer and Reader. Encoders append to one buffer, give each argument list, result or error text
 * its own Writer, and close with 'z'; apart from EncodeError, they drop the buffer and return the
 * status when a part fails. Decoders walk the input with one Reader, choose by tag, and call Reset
 * where the encoder began a new Writer, so reference numbers agree on both sides. Input must end
 * exactly at 'z'.
 */
#include "hprose/rpc_codec.h"

#include <charconv>

#include "hprose/reader.h"
#include "hprose/writer.h"

namespace hprose {

namespace {

// The method name: always "s" form, outside any reference table.
utils::Status AppendName(Bytes& out, std::string_view name) {
  // The count is in UTF-16 units, not bytes: "é" is two bytes but counts 1, and an emoji of four
  // bytes counts 2. An empty name gets no digits and becomes s"".
  auto units = Utf16Length(name);
  if (!units.ok()) return units.status();
  out.push_back('s');
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *units);
  if (*units != 0) out.append(buf, p);
  out.push_back('"');
  out += name;
  out.push_back('"');
  return {};
}

// With no arguments and by_ref false, the name "add" gives Cs3"add", to which the caller adds the
// final 'z'. On failure a partial call stays in `out`, so callers must discard it.
utils::Status AppendCall(Bytes& out, std::string_view name, const List& args, bool by_ref, bool simple) {
  out.push_back('C');
  utils::Status s = AppendName(out, name);
  if (!s.ok()) return s;
  // A by-reference call writes its list even when empty, because DecodeRequest looks for 't' only
  // after a list.
  if (!args.empty() || by_ref) {
    Writer w(out, simple);  // fresh tables for every call
    s = w.WriteList(args);
    if (!s.ok()) return s;
    if (by_ref) out.push_back('t');
  }
  return {};
}

utils::Status Malformed(const Reader& r, std::string_view what) {
  return utils::Status::Internal("hprose: malformed " + std::string(what) + " at offset " +
                              std::to_string(r.position()));
}

}  // namespace

utils::Result<Bytes> EncodeCall(std::string_view name, const List& args, bool by_ref, bool simple) {
  Bytes out;
  utils::Status s = AppendCall(out, name, args, by_ref, simple);
  if (!s.ok()) return s;
  out.push_back('z');
  return out;
}

utils::Result<Bytes> EncodeRequest(const Request& req, bool simple) {
  Bytes out;
  for (const Call& c : req.calls) {
    utils::Status s = AppendCall(out, c.name, c.args, c.by_ref, simple);
    if (!s.ok()) return s;
  }
  out.push_back('z');
  return out;
}

utils::Result<Request> DecodeRequest(std::string_view bytes) {
  Reader r(bytes);
  Request req;
  for (;;) {
    char tag = r.Peek();
    // Peek gives 0 both at the end and for a real zero byte, so AtEnd has to decide which it is.
    if (r.AtEnd()) return utils::Status::Internal("hprose: unexpected end of input");
    r.Skip();
    if (tag == 'z') break;
    if (tag != 'C') return Malformed(r, "request");
    Call c;
    r.Reset();
    auto name = r.ReadString();
    if (!name.ok()) return name.status();
    c.name = std::move(*name);
    r.Reset();  // the method name takes no slot
    if (r.Peek() == 'a') {
      auto args = r.ReadList();
      if (!args.ok()) return args.status();
      c.args = std::move(*args);
      if (r.Peek() == 't') {
        r.Skip();
        c.by_ref = true;
      }
    }
    req.calls.push_back(std::move(c));
  }
  if (!r.AtEnd()) return Malformed(r, "request (bytes after the end)");
  return req;
}

utils::Result<Bytes> EncodeReply(const Reply& reply, bool simple) {
  Bytes out;
  // A function list takes precedence: any results in the same Reply are not written.
  if (reply.functions) {
    out.push_back('F');
    Writer w(out, simple);
    utils::Status s = w.WriteList(*reply.functions);
    if (!s.ok()) return s;
    out.push_back('z');
    return out;
  }
  for (const CallResult& res : reply.results) {
    // An error likewise hides the value and args of its result.
    if (res.error) {
      out.push_back('E');
      Writer w(out, simple);
      utils::Status s = w.WriteString(*res.error);
      if (!s.ok()) return s;
      continue;
    }
    out.push_back('R');
    {
      Writer w(out, simple);
      utils::Status s = w.Write(res.value);
      if (!s.ok()) return s;
    }
    if (res.args) {
      out.push_back('A');
      Writer w(out, simple);
      utils::Status s = w.WriteList(*res.args);
      if (!s.ok()) return s;
    }
  }
  out.push_back('z');
  return out;
}

utils::Result<Bytes> EncodeResult(const Value& v, bool simple) {
  Bytes out;
  out.push_back('R');
  Writer w(out, simple);
  utils::Status s = w.Write(v);
  if (!s.ok()) return s;
  out.push_back('z');
  return out;
}

// Has no status to return, so it must always yield a readable reply. If the message is refused,
// the buffer is cut back to the 'E' before the fixed text is written.
Bytes EncodeError(std::string_view message) {
  Bytes out;
  out.push_back('E');
  Writer w(out, true);
  if (!w.WriteString(message).ok()) {
    // A message that is not UTF-8 cannot be counted in UTF-16 units; a
    // fixed text keeps the stream readable.
    out.resize(1);
    (void)w.WriteString("invalid error message");  // ASCII: cannot fail
  }
  out.push_back('z');
  return out;
}

utils::Result<Reply> DecodeReply(std::string_view bytes) {
  Reader r(bytes);
  Reply reply;
  if (r.Peek() == 'F') {
    r.Skip();
    auto names = r.ReadList();
    if (!names.ok()) return names.status();
    reply.functions = std::move(*names);
    if (r.Peek() != 'z') return Malformed(r, "reply");
    r.Skip();
    if (!r.AtEnd()) return Malformed(r, "reply (bytes after the end)");
    return reply;
  }
  for (;;) {
    if (r.AtEnd()) return utils::Status::Internal("hprose: unexpected end of input");
    char tag = r.Peek();
    r.Skip();
    if (tag == 'z') break;
    CallResult res;
    if (tag == 'R') {
      r.Reset();
      auto v = r.Read();
      if (!v.ok()) return v.status();
      res.value = std::move(*v);
      // 'A' is accepted only directly after a result value; anywhere else it is a malformed tag.
      if (r.Peek() == 'A') {
        r.Skip();
        r.Reset();
        auto args = r.ReadList();
        if (!args.ok()) return args.status();
        res.args = std::move(*args);
      }
    } else if (tag == 'E') {
      r.Reset();
      auto msg = r.ReadString();
      if (!msg.ok()) return msg.status();
      res.error = std::move(*msg);
    } else {
      // The tag has already been skipped, so 1 is taken off to point at it: a bad first byte is
      // reported at offset 0.
      return utils::Status::Internal("hprose: malformed reply at offset " + std::to_string(r.position() - 1));
    }
    reply.results.push_back(std::move(res));
  }
  if (!r.AtEnd()) return Malformed(r, "reply (bytes after the end)");
  // A lone 'z' is a valid request but not a valid reply.
  if (reply.results.empty()) return Malformed(r, "reply (no result)");
  return reply;
}

utils::Result<Value> DecodeSingleReply(std::string_view bytes, std::optional<List>* ref_args) {
  auto reply = DecodeReply(bytes);
  if (!reply.ok()) return reply.status();
  if (reply->functions) return utils::Status::Internal("hprose: unexpected function list in reply");
  if (reply->results.size() != 1) {
    return utils::Status::Internal("hprose: reply holds " + std::to_string(reply->results.size()) +
                                " results for one call");
  }
  CallResult& res = reply->results[0];
  // The server's own failure gets the kind Error, while replies that cannot be decoded are
  // Internal, so callers can tell them apart.
  if (res.error) return utils::Status::Error(std::move(*res.error));
  // Overwritten on success only, and emptied when the reply carried no arguments; every error
  // return leaves it untouched.
  if (ref_args) *ref_args = std::move(res.args);
  // `res` is a reference into `reply`, so without the explicit move the value would be copied.
  return std::move(res.value);
}

}  // namespace hprose
