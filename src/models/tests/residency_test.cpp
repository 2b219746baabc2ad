/*
 * Checks how a residency profile is parsed, labelled and chosen, and how Managed loads, keeps and
 * drops a session under it. The fakes stand in for a real model: Managed opens them through their
 * static open, and their counters or a pipe write show when a session came and went. The counters
 * are shared by the FakeSession tests and set to zero by the managed helper, so a count covers
 * what happened since its last call. The idle tests rely on real sleeps, and the exit test runs
 * this same binary again as a child process. The last test covers text prefixes and the narrowing
 * of stored vectors.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "models/embed/embedder.h"
#include "models/error.h"
#include "models/install/install.h"
#include "models/residency/managed.h"
#include "models/residency/residency.h"

namespace qv::models::residency {
namespace {

using namespace std::chrono_literals;

// A session that counts its loads and unloads; a directory named "fail"
// refuses to open.
struct FakeSession {
  // Static because Managed creates and destroys the sessions itself, out of a test's reach. Atomic
  // because an idle session is unloaded while the test thread sleeps, so on another thread.
  static inline std::atomic<int> loads{0}, unloads{0};
  static Result<std::unique_ptr<FakeSession>> open(const DbPath& dir, std::string_view, embed_onnx::OnnxOptions) {
    // Returns before the counter moves, so a refused open does not count as a load.
    if (dir.bytes() == "fail") return fail(error("no such model"));
    ++loads;
    return std::make_unique<FakeSession>();
  }
  ~FakeSession() { ++unloads; }
  // Const because Managed::call hands its callback a const session. The throwing path lets a test
  // leave call by an exception rather than by an error result.
  Result<int> work(bool throws) const {
    if (throws) throw std::runtime_error("abnormal end");
    return 7;
  }
};

// Zeroes the counters before the new Managed exists. An earlier Managed that is still alive shares
// them, so its later loads and unloads would be counted too.
std::shared_ptr<Managed<FakeSession>> managed(Residency r, const char* dir = "models/fake") {
  FakeSession::loads = 0;
  FakeSession::unloads = 0;
  return Managed<FakeSession>::create(DbPath::from(dir), "model.onnx", embed_onnx::OnnxOptions{}, r);
}

Result<int> work(Managed<FakeSession>& m, bool throws = false) {
  return m.call([&](const FakeSession& s) { return s.work(throws); });
}

TEST(Residency, ParsesAndLabels) {
  struct Case {
    const char* text;
    std::optional<Residency> want;
    const char* message;
  };
  const std::uint64_t max = ~std::uint64_t{0};
  // Accepted rows show that case and outer blanks do not matter, a bare number is seconds, and h
  // multiplies by 3600, so 2H is 7200. The largest count with h stays at the 64-bit maximum
  // instead of wrapping. In refused rows d is no unit, so it is reported as a bad digit, and the
  // unknown name is echoed in lower case.
  const Case cases[] = {
      {" IDLE:2H ", Residency::idle(7200), nullptr},
      {"idle:5m", Residency::idle(300), nullptr},
      {"idle: 5 M", Residency::idle(300), nullptr},
      {"idle:90", Residency::idle(90), nullptr},
      {"idle", Residency::idle(300), nullptr},
      {"Always", Residency::resident(), nullptr},
      {"never", Residency::on_demand(), nullptr},
      {"per-call", Residency::on_demand(), nullptr},
      {"idle:18446744073709551615h", Residency::idle(max), nullptr},
      {"idle:0s", std::nullopt, "an idle timeout of zero is on-demand; write on-demand"},
      {"idle:", std::nullopt, " is not a duration; write 90s, 5m or 2h: cannot parse integer from empty string"},
      {"idle:x", std::nullopt, "x is not a duration; write 90s, 5m or 2h: invalid digit found in string"},
      {"idle:-5m", std::nullopt, "-5m is not a duration; write 90s, 5m or 2h: invalid digit found in string"},
      {"idle:5d", std::nullopt, "5d is not a duration; write 90s, 5m or 2h: invalid digit found in string"},
      {"idle:18446744073709551616", std::nullopt,
       "18446744073709551616 is not a duration; write 90s, 5m or 2h: number too large to fit in target type"},
      {"Sometimes", std::nullopt,
       "unknown residency profile sometimes, expected resident, on-demand, idle or idle:<duration>"},
  };
  for (const Case& c : cases) {
    auto r = Residency::parse(c.text);
    // An empty want marks a row that must be refused; message is read only for those rows.
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << text_of(r.error());
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(text_of(r.error()), c.message);
    }
  }
  EXPECT_EQ(Residency::idle(90).label(), "idle:90s");
  EXPECT_EQ(Residency::resident().label(), "resident");
  EXPECT_EQ(Residency::on_demand().label(), "on-demand");
}

TEST(Residency, ConfiguredFromEnvironmentThenState) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's home
  // directory.
  fs::path home = fs::temp_directory_path() / ("qv_residency_" + std::to_string(::getpid()));
  install::State s;
  s.residency = "resident";
  ASSERT_TRUE(install::write_state(DbPath::from(home.string()), s));
  ::setenv("QUORVANDEL_HOME", home.c_str(), 1);
  ::setenv("QUORVANDEL_EMBED_RESIDENCY", "  ", 1);
  // A blank variable counts as unset, so the profile in the state file decides.
  EXPECT_EQ(Residency::configured(), Residency::resident());
  ::setenv("QUORVANDEL_EMBED_RESIDENCY", "sometimes", 1);
  // An unknown name in the variable is reported on stderr and then passed over in favour of the
  // state file, not of the built-in default.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Residency::configured(), Residency::resident());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvandel: ignoring QUORVANDEL_EMBED_RESIDENCY: unknown residency profile sometimes, expected "
            "resident, on-demand, idle or idle:<duration>\n");
  ::setenv("QUORVANDEL_EMBED_RESIDENCY", "idle:5s", 1);
  // The state file still says resident here, so this shows that a valid variable wins over it.
  EXPECT_EQ(Residency::configured(), Residency::idle(5));
  ::unsetenv("QUORVANDEL_EMBED_RESIDENCY");
  s.residency = "bogus";
  ASSERT_TRUE(install::write_state(DbPath::from(home.string()), s));
  // With no variable and an unknown name in the state file, the result is five minutes idle, the
  // same as a bare "idle".
  EXPECT_EQ(Residency::configured(), Residency::idle(300));
  ::unsetenv("QUORVANDEL_HOME");
  fs::remove_all(home);
}

TEST(Managed, ProfilesLoadAndUnload) {
  auto on_demand = managed(Residency::on_demand());
  EXPECT_EQ(work(*on_demand).value(), 7);
  EXPECT_EQ(work(*on_demand).value(), 7);
  // Two calls make two loads, since on-demand keeps nothing between calls.
  EXPECT_EQ(FakeSession::loads, 2);
  EXPECT_FALSE(on_demand->loaded());

  auto resident = managed(Residency::resident());
  EXPECT_TRUE(work(*resident));
  EXPECT_TRUE(work(*resident));
  // One load, not three: the managed helper set the counters back to zero, and the second call
  // reused the session.
  EXPECT_EQ(FakeSession::loads, 1);
  EXPECT_TRUE(resident->loaded());

  auto failing = managed(Residency::idle(1), "fail");
  auto r = work(*failing);
  ASSERT_FALSE(r);
  // The open error is wrapped with the file, the directory and the profile label, and the original
  // text comes last.
  EXPECT_EQ(text_of(r.error()), "loading model.onnx from fail for the idle:1s profile: no such model");
  // A load that fails must not leave a reaper running with nothing to unload.
  EXPECT_FALSE(failing->reaper_running());
}

TEST(Managed, IdleReaperUnloadsAboutOneDurationAfterTheLastCall) {
  auto m = managed(Residency::idle(1));
  ASSERT_TRUE(work(*m));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(work(*m));  // restarts the idle wait
  std::this_thread::sleep_for(600ms);
  // About 1.2 s have passed since the first call but only 0.6 s since the second. A wait that was
  // not restarted would have unloaded the session by now.
  EXPECT_TRUE(m->loaded());
  EXPECT_EQ(FakeSession::loads, 1);
  // One deadline covers both polling loops, so a slow machine gets time while a reaper that hangs
  // still ends in a failed check.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (m->loaded() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(m->loaded());
  while (m->reaper_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(m->reaper_running());
  // A call after the unload loads the model again and starts a new reaper.
  ASSERT_TRUE(work(*m));
  EXPECT_EQ(FakeSession::loads, 2);
  EXPECT_TRUE(m->reaper_running());
}

TEST(Managed, LongestIdleDurationNeitherSpinsNorUnloads) {
  // This many seconds do not fit in a 64-bit count of nanoseconds, so a deadline computed without
  // a clamp could land in the past.
  auto m = managed(Residency::idle(~std::uint64_t{0}));
  ASSERT_TRUE(work(*m));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(m->loaded());
  // A wait that returned at once would push the wakeup count far beyond this bound within 1.5 s.
  EXPECT_LE(m->reaper_wakeups(), 2u);
  ASSERT_TRUE(work(*m));  // wakes the reaper once more; it waits again
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(m->loaded());
  EXPECT_LE(m->reaper_wakeups(), 3u);
}

TEST(Managed, AnAbnormalEndPoisonsTheLock) {
  auto m = managed(Residency::resident());
  // The exception must reach the caller unchanged; only later calls see the poisoned lock, as an
  // error result.
  EXPECT_THROW((void)work(*m, true), std::runtime_error);
  auto r = work(*m);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "the embedder's lock was poisoned by an earlier panic");
}

// A session of its own for the exit-hook child, which writes to the
// descriptor the parent names when it is unloaded.
struct ExitSession {
  static Result<std::unique_ptr<ExitSession>> open(const DbPath&, std::string_view, embed_onnx::OnnxOptions) {
    return std::make_unique<ExitSession>();
  }
  ~ExitSession() {
    // The eight bytes are the length of the word without its terminator. The negation uses the
    // result of write, because a cast to void alone does not silence the unused-result warning in
    // GCC.
    if (const char* fd = std::getenv("QV_EXIT_CHILD")) (void)!::write(std::atoi(fd), "unloaded", 8);
  }
};

// Kept from a global so that nothing but the exit hook unloads it.
std::shared_ptr<Managed<ExitSession>>* g_exit_kept = nullptr;

// Runs only as a fresh child process of ExitHookUnloadsInTheChild.
TEST(ManagedExitChild, Case) {
  // An ordinary run of the whole binary skips this case, which would otherwise end the process
  // through std::exit.
  if (!std::getenv("QV_EXIT_CHILD")) GTEST_SKIP() << "runs only as a child of Managed.ExitHookUnloadsInTheChild";
  g_exit_kept = new std::shared_ptr<Managed<ExitSession>>(Managed<ExitSession>::create(
      DbPath::from("models/exit"), "model.onnx", embed_onnx::OnnxOptions{}, Residency::resident()));
  (void)(*g_exit_kept)->call([](const ExitSession&) -> Result<int> { return 1; });
  // std::exit runs the registered exit handlers, which _exit would skip. It does not return to the
  // test framework, so the status 0 is what the parent sees.
  std::exit(0);
}

TEST(Managed, ExitHookUnloadsInTheChild) {
  // A plain pipe has no close-on-exec flag, so the write end stays open across execl and its
  // number can be passed in the environment.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  // Starting the binary afresh gives the child its own Managed state and exit handlers. If execl
  // fails, status 127 makes the parent's last check fail.
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("QV_EXIT_CHILD", std::to_string(fds[1]).c_str(), 1);
    ::execl("/proc/self/exe", "core_tests", "--gtest_filter=ManagedExitChild.Case", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Reading ends only when no write end is left open, which is why the parent has just closed its
  // own copy.
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, "unloaded");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Embedder, PrefixesAndPrecomputedVectors) {
  EXPECT_EQ(embed::query_prefix("cats"), "search_query: cats");
  EXPECT_EQ(embed::document_prefix(""), "search_document: ");
  embed::PrecomputedEmbedder p(4);
  const std::string message = "PrecomputedEmbedder holds existing vectors and cannot embed new text";
  EXPECT_EQ(text_of(p.embed_query("x").error()), message);
  // Even an empty list is refused, rather than answered with an empty result.
  EXPECT_EQ(text_of(p.embed_documents({}).error()), message);
  struct Case {
    std::vector<float> in, out;
  };
  // For a width of 4, five values are cut to four and rescaled: 3, 0, 0, 4 has length 5 and gives
  // 0.6, 0, 0, 0.8. A shorter vector is rescaled but not padded, one of exactly four values comes
  // back as it is, and a zero vector stays zero instead of being divided by its length.
  const Case cases[] = {
      {{3, 0, 0, 4, 9}, {0.6f, 0, 0, 0.8f}},
      {{3, 4}, {0.6f, 0.8f}},
      {{1, 1, 1, 1}, {1, 1, 1, 1}},
      {{0, 0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto got = p.narrow(c.in);
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-6);
  }
}

}  // namespace
}  // namespace qv::models::residency
