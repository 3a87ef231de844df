#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex::test {

// A child process with its stdout and stderr collected in the background, so it never
// blocks on a full pipe. Killed and reaped when the object goes.
class Process {
  public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> env; // set on top of ours
        int pass_fd = -1; // inherited by the child under the same number
    };

    // `unset` names variables of ours the child does not inherit.
    Process(const std::string& path, const std::vector<std::string>& args, Options options,
            const std::vector<std::string>& unset = {});
    ~Process();
    Process(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Exit status, or 128 + signal; nullopt if still running after `limit`. Once it has
    // one, out() and err() hold everything the child wrote.
    std::optional<int> wait(std::chrono::milliseconds limit);

    std::string out() const;
    std::string err() const;
    // Waits until the collected stdout satisfies pred; false after `limit`.
    bool wait_for_out(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds limit);
    // The same for stderr: the two are separate pipes, so a line the child wrote to stderr
    // before a line on stdout may still be on its way when the stdout line has come.
    bool wait_for_err(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds limit);

  private:
    bool wait_for(std::string (Process::*collected)() const,
                  const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable stream_ended_;
    int open_streams_ = 2;
    std::string out_, err_;
    std::thread out_reader_, err_reader_;
};

} // namespace tarvex::test
