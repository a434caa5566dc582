// Child processes with their output piped back: the workers of a parallel
// run. Each child's standard input is empty (the null device), its standard
// output and standard error are pipes to this process, read as data comes.
// On Windows the children belong to a job object that ends them with this
// process, however it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shfw {

// What one child is started with.
struct ChildStart {
    std::vector<std::string> args; // its arguments, its program name left out
    bool input_pipe = false;       // its standard input a pipe that send() writes to
};

// How a child ended.
struct ChildEnd {
    bool exited = false; // false: ended by a signal (or could not be told)
    int code = 1;        // its exit status when it exited
    int signal = 0;      // the signal that ended it, when it did not
};

class Children {
public:
    Children();
    ~Children();
    Children(const Children &) = delete;
    Children &operator=(const Children &) = delete;

    // Starts `program` with `args` (its name not among them) as child
    // number size(), its standard input a pipe that send() writes to when
    // `input_pipe` (else the null device); false, with the reason in
    // `error`, when it cannot be started (it then counts as a child whose
    // streams are closed and that has ended).
    bool start(const std::string &program, const std::vector<std::string> &args, std::string &error,
               bool input_pipe = false);

    // Starts `program` once for each of `starts`, as children number
    // size() onwards, several side by side: starting a process waits for
    // its exec, and hundreds of them one after another made the last start
    // that much later. Returns for each the reason it could not be started,
    // empty when it was (one that was not counts as a child whose streams
    // are closed and that has ended).
    std::vector<std::string> start_all(const std::string &program,
                                       const std::vector<ChildStart> &starts);

    // Writes `text` to the child's standard input pipe, without waiting;
    // false when it has none, has ended, or the pipe is full (a child that
    // reads nothing).
    bool send(std::size_t child, std::string_view text);

    std::size_t size() const;

    // Data of a child's stream (is_err: standard error), or its end
    // (data null, size 0).
    using Each =
        std::function<void(std::size_t child, bool is_err, const char *data, std::size_t size)>;

    // Waits up to timeout_ms for output of any child and hands every piece
    // that arrived, and every stream that ended, to `each`; whether anything
    // did. With no stream open it waits out timeout_ms all the same (a
    // signal ends the wait early on POSIX). What it costs grows with what
    // arrived, not with the number of children.
    bool wait_output(int timeout_ms, const Each &each);

    // Whether both streams of the child have ended.
    bool streams_ended(std::size_t child) const;

    // Waits for the child to end (once its streams have ended this is
    // quick) and tells how.
    ChildEnd reap(std::size_t child);

    // Passes a stop signal on to every child not yet reaped. On Windows the
    // console's events reach the children directly: nothing is sent.
    void signal_all(int signal);

    // Passes a stop signal on to one child not yet reaped. On Windows, where
    // a console's events reach every child, the child is ended at once.
    void signal_one(std::size_t child, int signal);

    // Ends every child not yet reaped at once (SIGKILL; TerminateProcess).
    void kill_all();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A worker's end of the pipe its parent writes to on standard input: whole
// lines, waited for no longer than asked.
class ParentInput {
public:
    // The next line (without its line end) that arrives within timeout_ms
    // (0: only one already there); nullopt when none did, or when the input
    // has ended (ended() then says so: the parent closed it or went away).
    std::optional<std::string> line(int timeout_ms);
    bool ended() const { return ended_; }

private:
    // Reads what is there within timeout_ms into pending_; false at the end.
    bool fill(int timeout_ms);
    std::string pending_;
    bool ended_ = false;
};

// This program's own executable file (/proc/self/exe, or the module's file
// on Windows); empty when it cannot be told.
std::string own_executable();

} // namespace shfw
