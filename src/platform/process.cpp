// Parts of the process facility written once for both platforms.
#include <thread>

#include "../error.hpp"
#include "process.hpp"

namespace zundar::platform {

std::string PipeReader::read_to_end() {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = read(buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Output wait_with_output(Child& child) {
  child.std_in.close();
  Output o;
  std::exception_ptr err_failure;
  std::thread err_reader;
  if (child.std_err.is_open()) {
    err_reader = std::thread([&] {
      try {
        o.err = child.std_err.read_to_end();
      } catch (...) {
        err_failure = std::current_exception();
      }
    });
  }
  std::exception_ptr out_failure;
  try {
    if (child.std_out.is_open()) o.out = child.std_out.read_to_end();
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
