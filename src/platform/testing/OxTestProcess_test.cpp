/*
 * Runs real children, mostly small /bin/sh scripts, and checks what the parent sees of their
 * output, input, signals and end. Most tests first read a known piece of output, which proves that
 * the child has reached a certain point, and only then act on it. Failures that must happen are
 * either caused by the child's end or given a short limit, so they cost little time.
 */
#include "platform/testing/OxTestProcess.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "platform/testing/OxTestFiles.h"

namespace {

// Short bounds for what must not arrive; long ones for what must.
constexpr int64_t kShortMillis = 200;

// Scripts that use `exec` replace the shell, so the process that is signalled or waited for is the
// command itself.
std::vector<std::string> Shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Whether a process (or its zombie) with this id still exists.
bool ProcessExists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(OxTestProcess, ReadsLinesThenTheRestAndGivesTheExitCode) {
  OxTestProcess p(Shell("echo one; echo two; printf three; exit 3"));
  ASSERT_TRUE(p.Started());
  std::string line;
  ASSERT_TRUE(p.ReadLine(line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(p.ReadLine(line));
  EXPECT_EQ(line, "two");
  // This returns once the output ends, without using up the limit, and leaves the piece for
  // ReadAll.
  EXPECT_FALSE(p.ReadLine(line));  // "three" has no end of line
  EXPECT_EQ(p.ReadAll(), "three");
  const OxExitStatus status = p.Wait();
  EXPECT_TRUE(status.Exited(3)) << status.ToString();
  EXPECT_EQ(status.ShellCode(), 3);
  // Output() keeps consumed text as well.
  EXPECT_EQ(p.Output(), "one\ntwo\nthree");
  EXPECT_TRUE(p.Wait().Exited(3));  // the same status again
}

TEST(OxTestProcess, WritesToStandardInputAndClosesIt) {
  OxTestProcess p({"/bin/cat"});
  ASSERT_TRUE(p.Write("a\nb\n"));
  std::string line;
  ASSERT_TRUE(p.ReadLine(line));
  EXPECT_EQ(line, "a");
  // Matches without the newline, so exactly "\n" is left for ReadAll.
  ASSERT_TRUE(p.WaitForOutput("b"));
  // Has to come before ReadAll, which returns only at the end of output or at the limit.
  p.CloseInput();  // cat ends at the end of its input
  EXPECT_EQ(p.ReadAll(), "\n");
  EXPECT_TRUE(p.Wait().Exited(0));
}

TEST(OxTestProcess, WaitForOutputAndReadLineStartingWithConsumeUpToTheMatch) {
  OxTestProcess p(Shell("echo 'port 1 port 2'; echo done; echo 'x 1'; echo 'ip 1'; echo 'ip 2'"));
  // The first match leaves "1 port 2", the second leaves "2" and its newline, which ReadLine then
  // gives.
  ASSERT_TRUE(p.WaitForOutput("port "));
  ASSERT_TRUE(p.WaitForOutput("port "));
  std::string line;
  ASSERT_TRUE(p.ReadLine(line));
  EXPECT_EQ(line, "2");
  // Passes over "done" and "x 1" on the way.
  ASSERT_TRUE(p.ReadLineStartingWith("ip ", line));
  EXPECT_EQ(line, "ip 1");
  EXPECT_FALSE(p.WaitForOutput("x "));  // already passed; a failed search consumes nothing
  ASSERT_TRUE(p.ReadLineStartingWith("ip ", line));
  EXPECT_EQ(line, "ip 2");
  EXPECT_FALSE(p.ReadLineStartingWith("ip ", line));
}

TEST(OxTestProcess, ASilentChildCostsOnlyTheBoundAndTheDestructorKillsAndReapsIt) {
  int pid = 0;
  {
    // The shell prints its own id and `exec` keeps it, so the number read is that of the sleeping
    // child.
    OxTestProcess p(Shell("echo $$; exec sleep 1000"));
    std::string line;
    ASSERT_TRUE(p.ReadLine(line));
    pid = std::stoi(line);
    const auto start = std::chrono::steady_clock::now();
    // Three calls of 200 ms each, about 0.6 s in all.
    EXPECT_FALSE(p.ReadLine(line, kShortMillis));
    EXPECT_FALSE(p.WaitForOutput("never", kShortMillis));
    const OxExitStatus status = p.Wait(kShortMillis);
    EXPECT_EQ(status.kind, OxExitStatus::Kind::kRunning);
    EXPECT_EQ(status.ShellCode(), -1);
    // Far below sleep's 1000 s; a generous margin for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
    EXPECT_TRUE(ProcessExists(pid));
  }
  // A zombie would still count as existing, so this shows that the child was reaped and not just
  // killed.
  EXPECT_FALSE(ProcessExists(pid));
}

TEST(OxTestProcess, SignalsEndTheChildEvenWhenThisThreadBlocksThem) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // A spawned child inherits the signal mask. If Start did not clear it, both signals would stay
  // pending in sleep and Wait would run to its limit.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  struct Case {
    OxSignal signal;
    int number;
  };
  for (const Case c : {Case{OxSignal::kTerminate, SIGTERM}, Case{OxSignal::kInterrupt, SIGINT}}) {
    OxTestProcess p(Shell("echo ready; exec sleep 1000"));
    ASSERT_TRUE(p.WaitForOutput("ready\n"));
    ASSERT_TRUE(p.Signal(c.signal));
    const OxExitStatus status = p.Wait();
    EXPECT_TRUE(status.KilledBy(c.signal)) << status.ToString();
    EXPECT_EQ(status.ShellCode(), 128 + c.number);
    EXPECT_FALSE(p.Signal(c.signal));  // reaped: nothing to signal
  }
  // Puts the mask back for whatever runs later in this thread.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  OxTestProcess p(Shell("exec sleep 1000"));
  EXPECT_TRUE(p.Kill().KilledBy(OxSignal::kKill));
}

TEST(OxTestProcess, WaitReadsAllOutputSoALargeWriterEnds) {
  OxTestProcess p(Shell("head -c 1048576 /dev/zero; echo; echo end"));
  // 1 MiB is more than a pipe holds by default, so the writer can end only because Wait reads
  // meanwhile.
  EXPECT_TRUE(p.Wait().Exited(0));
  // The extra 5 bytes are the newline of the bare echo and "end\n".
  EXPECT_EQ(p.Output().size(), 1048576u + 5u);
  std::string line;
  // The first line is the 1048576 zero bytes; the second is "end".
  ASSERT_TRUE(p.ReadLine(line));
  ASSERT_TRUE(p.ReadLine(line));
  EXPECT_EQ(line, "end");
}

TEST(OxTestProcess, StandardErrorInheritedMergedOrSeparate) {
  const auto script = Shell("echo out; echo err >&2");
  OxTestProcess::Options options;
  options.errors = OxTestProcess::Errors::kMerge;
  OxTestProcess merged(script, options);
  EXPECT_TRUE(merged.Wait().Exited(0));
  // Each piece is looked up by itself, so the test does not depend on their order.
  EXPECT_NE(merged.Output().find("out\n"), std::string::npos);
  EXPECT_NE(merged.Output().find("err\n"), std::string::npos);
  options.errors = OxTestProcess::Errors::kSeparate;
  OxTestProcess separate(script, options);
  EXPECT_EQ(separate.ReadAll(), "out\n");
  EXPECT_TRUE(separate.Wait().Exited(0));
  // Checked after Wait, which drains standard error; ReadAll may return before "err" has been
  // read.
  EXPECT_EQ(separate.ErrorOutput(), "err\n");
}

TEST(OxTestProcess, EnvironmentAndWorkingDirectory) {
  OxTempDir dir("oxprocess");
  OxTestProcess::Options options;
  options.directory = dir.Path();
  options.environment = {"OX_TEST_A=1", "HOME=/elsewhere"};
  // The count from grep must be 1: the override replaced the inherited HOME and did not add a
  // second entry.
  OxTestProcess p(Shell("pwd; echo \"$OX_TEST_A\"; echo \"$HOME\"; env | grep -c '^HOME='"), options);
  EXPECT_EQ(p.ReadAll(), dir.Path() + "\n1\n/elsewhere\n1\n");
  EXPECT_TRUE(p.Wait().Exited(0));
}

TEST(OxTestProcess, AProgramThatCannotStart) {
  OxTestProcess p({"/nonexistent/program"});
  EXPECT_FALSE(p.Started());
  std::string line;
  // There is no output pipe, so this returns at once despite the default limit.
  EXPECT_FALSE(p.ReadLine(line));
  EXPECT_FALSE(p.Write("x"));
  EXPECT_FALSE(p.Signal(OxSignal::kTerminate));
  EXPECT_EQ(p.Wait().kind, OxExitStatus::Kind::kNotStarted);
  // An empty argv is turned away before any pipe is opened.
  EXPECT_FALSE(OxTestProcess(std::vector<std::string>{}).Started());
}

TEST(OxTestProcess, WritesThatCannotGoFailWithinTheBound) {
  // A closed input gives EPIPE, never a SIGPIPE that would end this test.
  OxTestProcess closed(Shell("exec <&-; echo ready; exec sleep 1000"));
  // "ready" is printed after the shell closed its input, so the write below finds no reader left.
  ASSERT_TRUE(closed.WaitForOutput("ready\n"));
  EXPECT_FALSE(closed.Write(std::string(1 << 20, 'x')));
  // A child that never reads: the pipe fills and the write gives up.
  OxTestProcess deaf(Shell("exec sleep 1000"));
  // The pipe takes a first part of the 1048576 bytes, then poll waits until the 200 ms are over.
  EXPECT_FALSE(deaf.Write(std::string(1 << 20, 'x'), kShortMillis));
}

TEST(OxTestProcess, ForkRunsTheBodyInAChild) {
  // Three ways for a body to end: its own _Exit code is kept, a plain return gives 0 and an
  // exception gives 127.
  EXPECT_TRUE(OxTestProcess::Fork([] { std::_Exit(3); })->Wait().Exited(3));
  EXPECT_TRUE(OxTestProcess::Fork([] {})->Wait().Exited(0));
  EXPECT_TRUE(OxTestProcess::Fork([] { throw std::runtime_error("x"); })->Wait().Exited(127));
  auto p = OxTestProcess::Fork([] { ::pause(); });
  EXPECT_EQ(p->Wait(kShortMillis).kind, OxExitStatus::Kind::kRunning);
  std::string line;
  // A forked child has no pipes, so the read fails at once although the child still runs.
  EXPECT_FALSE(p->ReadLine(line, kShortMillis));
  EXPECT_TRUE(p->Kill().KilledBy(OxSignal::kKill));
}

}  // namespace
