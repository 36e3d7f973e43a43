// Parts of the process facility written once for both platforms.
#include "process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace zundar::platform {

namespace {

// `e` with its outermost message led by `lead`: callers that show only the
// outermost message then show both what was started and why it failed. The
// kind and the system error code stay, and so do the inner messages.
Error led_by(const std::string& lead, const Error& e) {
  const auto& chain = e.chain();
  const auto fused = [&](size_t i) { return i == 0 ? lead + ": " + chain[0] : chain[i]; };
  const size_t inner = chain.size() - 1;
  Error out =
      e.os_code() != 0 ? Error::os(fused(inner), e.os_code()) : Error(fused(inner), e.kind());
  for (size_t i = inner; i-- > 0;) out.context(fused(i));
  return out;
}

// Text for a message: a control character (a nul that the start refused in
// a program's name, a line feed in PATH or the working directory, a C1
// control, U+0080 to U+009F, that a terminal obeys) must not reach a log
// line raw.
std::string shown(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
      continue;
    }
    // A C1 control is two bytes in UTF-8: C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

// The one place that names the program of a failed start, for every child
// of every program on both systems.
Child Child::spawn(const Command& cmd) {
  try {
    return start(cmd);
  } catch (const Error& e) {
    std::string lead = fmt::format("cannot start '{}'", shown(cmd.program));
    std::string where;
    // Where the program was sought matters when the system could not run
    // it, not for a command refused before (a nul byte, a batch file).
    if (e.kind() != ErrorKind::InvalidData) {
      try {
        where = searched(cmd);
      } catch (const std::exception&) {
        // The failure itself matters more than where the program was sought.
      }
    }
    if (!where.empty()) lead += " (" + shown(where) + ")";
    throw led_by(lead, e);
  }
}

std::string dropped_note(uint64_t dropped) {
  return dropped == 0 ? std::string() : fmt::format(" ... ({} bytes dropped)", dropped);
}

std::string windows_quoted_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char ch : arg) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled and
    // one more escapes the quote.
    out.append(ch == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += ch;
  }
  out.append(backslashes * 2, '\\');
  return out + '"';
}

std::string PipeReader::read_to_end() { return read_head(kKeepAll).text; }

StreamHead PipeReader::read_head(size_t keep) {
  StreamHead head;
  char buf[65536];
  for (;;) {
    const size_t n = read(buf, sizeof buf);
    if (n == 0) break;
    const size_t take = std::min(n, keep - head.text.size());
    head.text.append(buf, take);
    head.dropped += n - take;
  }
  if (head.dropped > 0) {
    const size_t whole = utf8::without_cut_sequence(head.text);
    head.dropped += head.text.size() - whole;
    head.text.resize(whole);
  }
  return head;
}

Output wait_with_output(Child& child, size_t keep) {
  child.std_in.close();
  Output o;
  std::exception_ptr err_failure;
  std::thread err_reader;
  if (child.std_err.is_open()) {
    err_reader = std::thread([&] {
      try {
        auto head = child.std_err.read_head(keep);
        o.err = std::move(head.text);
        o.err_dropped = head.dropped;
      } catch (...) {
        err_failure = std::current_exception();
      }
    });
  }
  std::exception_ptr out_failure;
  try {
    if (child.std_out.is_open()) {
      auto head = child.std_out.read_head(keep);
      o.out = std::move(head.text);
      o.out_dropped = head.dropped;
    }
  } catch (...) {
    out_failure = std::current_exception();
  }
  if (err_reader.joinable()) err_reader.join();
  child.std_out.close();
  child.std_err.close();
  o.status = child.wait();
  if (out_failure) std::rethrow_exception(out_failure);
  if (err_failure) std::rethrow_exception(err_failure);
  return o;
}

Output run_output(Command cmd) {
  cmd.std_out = Stdio::Pipe;
  cmd.std_err = Stdio::Pipe;
  Child child = Child::spawn(cmd);
  return wait_with_output(child);
}

}  // namespace zundar::platform
