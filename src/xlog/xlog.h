#pragma once

// The process-wide service log: console lines on standard error,
//   <23-char local time> TAB <LEVEL> TAB <dir/file:line> TAB <message>
// with a stack trace after lines of level Error and above.
//
// A line below the current level costs one atomic load and a comparison; its
// arguments are never formatted. Templates take "%s", "%d" and "%v" (see
// utils/format.h); a template given without arguments is logged unchanged.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <time.h>

#include "utils/format.h"

namespace xlog {

using Level = int8_t;
inline constexpr Level kDebug = -1;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 1;
inline constexpr Level kError = 2;
inline constexpr Level kDPanic = 3;
inline constexpr Level kPanic = 4;
inline constexpr Level kFatal = 5;

namespace detail {
// The shared level; Debug until SetLevel changes it.
extern std::atomic<Level> level;

// The time field of a line for the given instant.
void AppendTime(std::string& out, const struct timespec& ts);

// The entry points of every line. They are only called from the always-inlined
// operations below (Debugf, Info, Panicf, ...), so that the stack trace of a
// line starts at the code that called the operation (see stack_trace.h); each
// such call keeps its message alive past the call, so it is never a tail call.
void Write(Level lvl, const std::source_location& where, std::string_view message);
[[noreturn]] void EndWithPanic(const std::source_location& where, std::string_view message);
[[noreturn]] void EndWithFatal(const std::source_location& where, std::string_view message);

template <class... A>
std::string Fill(std::string_view tmpl, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(tmpl);
  } else {
    return utils::Sprintf(tmpl, args...);
  }
}

// Texts of several arguments run together, with one blank between two
// neighbours only when neither is a text.
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <class... A>
std::string Join(const A&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& a) {
    constexpr bool text = kIsText<std::remove_cvref_t<decltype(a)>>;
    if (!first && !text && !prev_text) out.push_back(' ');
    utils::AppendText(out, a);
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return out;
}
}  // namespace detail

// A message template together with the place in the source that logs it.
struct Template {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Template(const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

inline bool Enabled(Level lvl) { return lvl >= detail::level.load(std::memory_order_relaxed); }
inline Level GetLevel() { return detail::level.load(std::memory_order_relaxed); }
// Replaces the shared level; every task sees it from its next line on. Values
// outside -1..5 are kept as they are.
void SetLevel(Level lvl);

template <class... A>
[[gnu::always_inline]] inline void Debugf(Template t, const A&... args) {
  if (Enabled(kDebug)) detail::Write(kDebug, t.where, detail::Fill(t.text, args...));
}

template <class... A>
[[gnu::always_inline]] inline void Infof(Template t, const A&... args) {
  if (Enabled(kInfo)) detail::Write(kInfo, t.where, detail::Fill(t.text, args...));
}

template <class... A>
[[gnu::always_inline]] inline void Warnf(Template t, const A&... args) {
  if (Enabled(kWarn)) detail::Write(kWarn, t.where, detail::Fill(t.text, args...));
}

template <class... A>
[[gnu::always_inline]] inline void Errorf(Template t, const A&... args) {
  if (Enabled(kError)) detail::Write(kError, t.where, detail::Fill(t.text, args...));
}

// Writes its line (when the level lets it through), then ends the process with
// a failure status and a termination report that repeats the message.
template <class... A>
[[noreturn, gnu::always_inline]] inline void Panicf(Template t, const A&... args) {
  detail::EndWithPanic(t.where, detail::Fill(t.text, args...));
}

template <class... A>
[[noreturn, gnu::always_inline]] inline void Fatalf(Template t, const A&... args) {
  detail::EndWithFatal(t.where, detail::Fill(t.text, args...));
}

// Info(args...) and Error(args...): the arguments' texts as the message. They
// are types so that the caller's location can follow the argument pack.
template <class... A>
struct Info {
  [[gnu::always_inline]] Info(const A&... args,  // NOLINT
                           std::source_location where = std::source_location::current()) {
    if (Enabled(kInfo)) detail::Write(kInfo, where, detail::Join(args...));
  }
};
template <class... A>
Info(const A&...) -> Info<A...>;

template <class... A>
struct Error {
  [[gnu::always_inline]] Error(const A&... args,  // NOLINT
                            std::source_location where = std::source_location::current()) {
    if (Enabled(kError)) detail::Write(kError, where, detail::Join(args...));
  }
};
template <class... A>
Error(const A&...) -> Error<A...>;

}  // namespace xlog
