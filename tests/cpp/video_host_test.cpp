// The video commands end to end through the test host: HTTP calls, progress on the event
// stream, and a cancel sent to the main window, as the page does it.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <future>

#include "platform/runtime/child.h"
#include "video_support.h"

namespace {

using namespace video_test;
using nlohmann::json;

constexpr const char* kToken = "video-host-test-token";

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host binary is built into the build tree's bin folder; if it is missing, the whole
    // fixture stops here.
    const stdfs::path host = stdfs::path(KS_BINARY_DIR) / "bin" / "kestrelshrink-testhost";
    ASSERT_TRUE(stdfs::exists(host)) << host;
    // The host finds its data folder through the environment it inherits.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_xdg_ = old;
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    // Port 0 leaves the choice of port to the host, which then reports the address it bound on its
    // first line of stdout; the host's stdout is taken so that this line can be read.
    auto child = rt::Child::spawn({host.string(), {"--port", "0", "--token", kToken}, false, true, false});
    ASSERT_TRUE(child) << child.error();
    host_ = *child;
    out_ = host_->take_stdout();
    std::string line;
    char c;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_TRUE(line.starts_with("listening http://127.0.0.1:")) << line;
    base_ = line.substr(10);
    // Finished outputs are expected under the application's folder inside the temporary XDG data
    // home set above.
    assets_ = data_.path() / "com.kestrelshrink.app" / "assets";
  }
  // The event follower is stopped before the host, and the caller's XDG_DATA_HOME is put back, or
  // removed if it was unset, so later tests see the original environment.
  void TearDown() override {
    if (events_) {
      (void)events_->kill();
      (void)events_->wait();
    }
    if (host_) {
      (void)host_->kill();
      (void)host_->wait();
    }
    if (old_xdg_) ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

  // status is the HTTP code, text is the raw response body, and body is that text parsed as JSON,
  // which holds a discarded value when the text is not JSON.
  struct Answer {
    int status;
    json body;
    std::string text;
  };
  // The body is sent with the fixture token header, and curl's -w appends a newline and the status
  // code, so the last line of stdout is always the code. For example, `{"id":"a"}\n200` splits
  // into text `{"id":"a"}` and status 200. If curl itself fails, the answer is status 0 with an
  // empty body.
  Answer post(const std::string& path, const std::string& body) {
    auto out = rt::run_to_end({"curl", {"-s", "-X", "POST", "-H", std::string("X-Kestrel-Token: ") + kToken,
                                        "-H", "Content-Type: application/json", "--data-binary", body,
                                        "-w", "\n%{http_code}", base_ + path}});
    EXPECT_TRUE(out) << out.error();
    if (!out) return {0, nullptr, ""};
    auto cut = out->out.rfind('\n');
    std::string text = out->out.substr(0, cut);
    return {std::stoi(out->out.substr(cut + 1)), json::parse(text, nullptr, false), text};
  }
  // Follows the event stream into a file from now on.
  void follow_events() {
    // -N turns off curl's output buffering, so events land in events.txt as they arrive and
    // wait_for_event can poll the file.
    auto child = rt::Child::spawn(
        {"curl", {"-sN", "-o", (data_.path() / "events.txt").string(), base_ + "/events?token=" + kToken},
         false, false, false});
    ASSERT_TRUE(child) << child.error();
    events_ = *child;
    // The stream's first keep-alive shows that the subscription is live.
    ASSERT_TRUE(wait_for_event(": keep-alive", 10s));
  }
  std::string events_text() { return read_file(data_.path() / "events.txt"); }
  // The whole events file is re-read every 50 ms until the needle appears or the timeout passes,
  // so a match anywhere in the stream counts, including events that came in before the call.
  bool wait_for_event(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (events_text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir data_;
  std::optional<std::string> old_xdg_;
  std::shared_ptr<rt::Child> host_, events_;
  rt::UniqueFd out_;
  std::string base_;
  stdfs::path assets_;
};

TEST_F(Host, WholeJobWithProgressOverHttp) {
  const std::string clip = corpus("video/bbb_vp9_noaudio_320x180_10s.webm").string();
  auto encoders = post("/ipc/get_available_video_encoders", "{}");
  EXPECT_EQ(encoders.status, 200);
  EXPECT_EQ(encoders.text, R"j([{"id":"cpu","label":"CPU (libx264)","isHardware":false}])j");

  auto info = post("/ipc/get_video_info", json{{"videoPath", clip}}.dump());
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body["duration"], "00:00:10.00");
  EXPECT_EQ(info.body["dimensions"], json::array({320, 180}));
  EXPECT_EQ(info.body["fps"], 30.0);

  auto thumb = post("/ipc/generate_video_thumbnail", json{{"videoPath", clip}}.dump());
  ASSERT_EQ(thumb.status, 200) << thumb.body;
  // The thumbnail's id is passed as the videoId of the compression, so the output is named after
  // it.
  const std::string id = thumb.body["id"];
  EXPECT_TRUE(stdfs::exists(thumb.body["filePath"].get<std::string>()));

  follow_events();
  auto done = post("/ipc/compress_video",
                   json{{"videoPath", clip}, {"convertToExtension", "mp4"}, {"presetName", "thunderbolt"},
                        {"preferredEncoder", "auto"}, {"videoId", id}, {"shouldMuteVideo", false},
                        {"quality", 50}, {"dimensions", {160, 90}}, {"fps", "24"},
                        {"transformsHistory", json::array({{{"type", "rotate"}, {"value", 90}}})}}
                       .dump());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body["fileName"], id + ".mp4");
  EXPECT_EQ(done.body["filePath"], (assets_ / (id + ".mp4")).string());
  EXPECT_EQ(done.body["actualEncoder"], "libx264");
  EXPECT_EQ(done.body["didFallbackToCpu"], false);
  // A progress event for this job carries the videoId, the output name and a currentDuration
  // field, in that order.
  EXPECT_TRUE(wait_for_event("\"videoId\":\"" + id + "\",\"fileName\":\"" + id + ".mp4\",\"currentDuration\":\""));
  EXPECT_NE(events_text().find("event: VideoCompressionProgress\n"), std::string::npos);

  // Turned a quarter, then scaled: 160x90.
  auto out = rt::run_to_end({"ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "stream=width,height,r_frame_rate", "-of", "csv=p=0",
                                         done.body["filePath"].get<std::string>()}});
  ASSERT_TRUE(out);
  // Requesting "24" fps gives an r_frame_rate of 24/1.
  EXPECT_EQ(out->out, "160,90,24/1\n");

  // Deleting the cache also removes the compressed output.
  EXPECT_EQ(post("/ipc/delete_cache", "{}").status, 200);
  EXPECT_FALSE(stdfs::exists(done.body["filePath"].get<std::string>()));
}

TEST_F(Host, CancelThroughTheMainWindow) {
  follow_events();
  const std::string body = json{{"videoPath", corpus("video/bbb_vp8-vorbis_1280x720_30s.webm").string()},
                                {"convertToExtension", "mkv"}, {"presetName", "ironclad"},
                                {"videoId", "http-cancel"}, {"shouldMuteVideo", true}, {"quality", 101}}
                               .dump();
  // The compress call blocks until the job ends, so it runs on another thread while this thread
  // waits for the job's first event and then sends the cancel.
  auto answer = std::async(std::launch::async, [&] { return post("/ipc/compress_video", body); });
  ASSERT_TRUE(wait_for_event("\"videoId\":\"http-cancel\""));
  EXPECT_EQ(post("/emit/main/CancelInProgressCompression", R"({"videoId":"http-cancel"})").status, 200);
  // The cancelled request must come back within 10 s.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto r = answer.get();
  // A cancelled job answers 400 with the JSON string "CANCELLED" as its body.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "CANCELLED");
  // A partial output stays behind for the purges.
  EXPECT_TRUE(stdfs::exists(assets_ / "http-cancel.mkv"));
}

// However the host ends, its transcoders end with it: kill -9 leaves no time for clean-up,
// the stop signals are caught and answered by ending the children first.
class HostEnds : public Host, public ::testing::WithParamInterface<int> {};

TEST_P(HostEnds, NoTranscoderOutlivesIt) {
  const int sig = GetParam();
  follow_events();
  const std::string body = json{{"videoPath", corpus("video/bbb_vp8-vorbis_1280x720_30s.webm").string()},
                                {"convertToExtension", "mkv"}, {"presetName", "ironclad"},
                                {"videoId", "outlive"}, {"shouldMuteVideo", false}, {"quality", 101}}
                               .dump();
  // The same asynchronous call as in the cancel test keeps the job running while the host's
  // children are recorded.
  auto answer = std::async(std::launch::async, [&] { return post("/ipc/compress_video", body); });
  ASSERT_TRUE(wait_for_event("\"videoId\":\"outlive\""));
  std::vector<std::pair<int, std::string>> transcoders;
  // Each child's start time is stored with its pid, so that a pid later reused by an unrelated
  // process is not counted as a surviving transcoder.
  for (int pid : child_pids(host_->pid())) transcoders.emplace_back(pid, start_time_of(pid));
  ASSERT_FALSE(transcoders.empty());

  ASSERT_EQ(::kill(host_->pid(), sig), 0);
  auto ended = host_->wait();
  ASSERT_TRUE(ended) << ended.error();
  // The host must die by the signal it was sent, not by a normal exit.
  EXPECT_FALSE(ended->exited);
  EXPECT_EQ(ended->signal, sig);  // the caught signals still end the host by that signal
  // The lambda holds body by reference, so its thread has to finish before body goes out of scope.
  answer.wait();

  auto alive = [&] {
    int n = 0;
    // A pid counts as alive only if a start time was recorded for it and the process now at that
    // pid has the same start time.
    for (auto& [pid, started] : transcoders) n += !started.empty() && start_time_of(pid) == started;
    return n;
  };
  // Waits up to 100 rounds of 100 ms, that is 10 s, for the children to go away.
  for (int i = 0; i < 100 && alive() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(alive(), 0) << "a transcoder outlived the host";
}

// sigabbrev_np names each instance by the signal's abbreviation without the SIG prefix, such as
// KILL or TERM.
INSTANTIATE_TEST_SUITE_P(Signals, HostEnds, ::testing::Values(SIGKILL, SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(Host, RefusalsAndArgumentErrors) {
  // The id "../up" is refused because it contains "/"; the path "x" never matters because the id
  // is checked first.
  auto bad_id = post("/ipc/compress_video",
                     json{{"videoPath", "x"}, {"convertToExtension", "mp4"}, {"videoId", "../up"},
                          {"shouldMuteVideo", false}, {"quality", 50}}
                         .dump());
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.body, "Invalid video id: it must not contain \"/\" or a NUL byte.");
  auto missing = post("/ipc/generate_video_thumbnail", R"({"videoPath":"/no/such.mp4"})");
  EXPECT_EQ(missing.body, "File does not exist in given path.");
  // A text file carrying an .mp4 extension passes the argument checks and only fails during
  // compression.
  auto corrupt = post("/ipc/compress_video",
                      json{{"videoPath", corpus("bad/text-file-renamed.mp4").string()},
                           {"convertToExtension", "mp4"}, {"shouldMuteVideo", false}, {"quality", 50}}
                          .dump());
  EXPECT_EQ(corrupt.status, 400);
  EXPECT_TRUE(corrupt.body.get<std::string>().starts_with("Video compression failed")) << corrupt.body;
}

}  // namespace
