// What the layers below the command line report, worded in each language:
// a plan's faults, the ledger's notes and why the relay is offline. An
// English run shows no Chinese; a Chinese run none of the lower layers' own
// English.
#include "headless/lower_words.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "headless/relay_voice.h"
#include "lending/plan_file.h"

namespace orvane::headless {
namespace {

using lending::PlanFault;
using lending::PlanProblem;
using tunnel::Cause;
using tunnel::EndStep;

// Bytes can be tested without decoding because a continuation byte lies from 0x80 to 0xBF and
// cannot be taken for a lead byte. 离, E7 A6 BB, is found at its first byte; an em dash, E2 80 94,
// is not counted as Chinese.
bool hasCjk(const std::string& s) {
  // Every CJK ideograph and full-width form is a three-byte UTF-8 sequence
  // starting with 0xE3 to 0xEF.
  for (unsigned char c : s) {
    if (c >= 0xE3 && c <= 0xEF) return true;
  }
  return false;
}

// values fills the wording by position, so its order depends on the fault: for OutOfRange the
// name, the lowest and the highest. section is put before the message; WindowSame names the entry
// inside it. The file name is fixed, which is why every expected line in the table starts with it.
PlanProblem problem(PlanFault f, std::vector<std::string> values, std::string section = "", std::string entry = "") {
  return {f, std::move(values), std::move(section), std::move(entry), "/h/plan.json"};
}

struct Row {
  std::string en, zh;
  std::string raw;  // the lower layer's own text, which neither language shows whole
};

// Besides the exact wording, this holds the table itself to the rules: an expected English text
// with Chinese in it would match its output and still fail here. EXPECT is used throughout, so one
// bad row reports both languages.
void expectWorded(const Row& r, const std::string& en, const std::string& zh) {
  EXPECT_EQ(en, r.en);
  EXPECT_EQ(zh, r.zh);
  EXPECT_FALSE(hasCjk(en)) << en;
  EXPECT_TRUE(hasCjk(zh)) << zh;
  if (!r.raw.empty()) {
    // Only the Chinese text is searched, since proper English may share the words: "Offline: the
    // connection closed" contains "connection closed".
    EXPECT_EQ(zh.find(r.raw), std::string::npos) << zh;
  }
}

TEST(LowerWords, PlanFaultsInEachLanguage) {
  // Two rows show how system errors are split. EACCES has words of its own in each language, so
  // the system's text disappears. EMFILE has none, so both languages give the number and quote the
  // system; the expected 24 is EMFILE's value on Linux, while the input takes it from the header.
  const std::pair<PlanProblem, Row> rows[] = {
      {problem(PlanFault::NotObject, {}), {"/h/plan.json: not a JSON object", "/h/plan.json: 不是 JSON 对象", ""}},
      {problem(PlanFault::NotList, {"hours"}), {"/h/plan.json: \"hours\" is not a list", "/h/plan.json: \"hours\" 不是列表", ""}},
      {problem(PlanFault::OutOfRange, {"minutes", "1", "1440"}, "quota_guard"),
       {"/h/plan.json: quota_guard: \"minutes\" must be from 1 to 1440",
        "/h/plan.json: quota_guard: \"minutes\" 应在 1 到 1440 之间", ""}},
      {problem(PlanFault::WindowSame, {}, "", "\"08:00-08:00\""),
       {"/h/plan.json: \"08:00-08:00\" in \"hours\": the window starts and ends at the same time; to lend all day, "
        "remove every window",
        "/h/plan.json: \"hours\" 中的 \"08:00-08:00\"：出租时段的开始与结束相同；全天出租请删除所有时段", ""}},
      {problem(PlanFault::UnknownZone, {"Mars/Olympus"}),
       {"/h/plan.json: unknown time zone: Mars/Olympus", "/h/plan.json: 未知的时区：Mars/Olympus", ""}},
      {problem(PlanFault::System, {"Permission denied", std::to_string(EACCES)}),
       {"/h/plan.json: permission denied", "/h/plan.json: 没有权限", "Permission denied"}},
      {problem(PlanFault::System, {"Too many open files", std::to_string(EMFILE)}),
       {"/h/plan.json: Too many open files (error 24)", "/h/plan.json: 系统错误 24（Too many open files）", ""}},
      {problem(PlanFault::Busy, {}),
       {"/h/plan.json: another program is changing the lending plan; try again in a moment",
        "/h/plan.json: 出租计划正被另一个程序修改，请稍后再试", ""}},
  };
  for (const auto& [p, r] : rows) {
    expectWorded(r, lending::sayProblem(p, planWords(Lang::En)), lending::sayProblem(p, planWords(Lang::Zh)));
    // The page keeps its own words, which are the Chinese run's (but for the
    // system's text, which the page shows as the system gives it).
    if (p.fault != PlanFault::System) {
      // Called without words, sayProblem falls back to the page's, so this ties that default to
      // the Chinese column of the table.
      EXPECT_EQ(lending::sayProblem(p), r.zh);
    }
  }
  // What the plan's readers report is the same fault, worded by the caller.
  EXPECT_EQ(lending::parseWindow("25:00-01:00", planWords(Lang::En)).error(),
            "the times of lending hours are from 00:00 to 24:00");
  // parsePlan is given text and no file, so the message comes without the path that starts each
  // line in the table above.
  EXPECT_EQ(lending::parsePlan("[]", planWords(Lang::En)).error(), "not a JSON object");
  EXPECT_EQ(lending::parsePlan("[]").error(), "不是 JSON 对象");
}

TEST(LowerWords, LedgerNotesInEachLanguage) {
  // A note's values are positional as well: NewerVersion takes the file, its schema and the schema
  // known here; MovedAside the file, the reason and the new name. The database's own reason is
  // quoted in both languages, so the raw column holds a fragment of the English sentence instead.
  const std::pair<ledger::Note, Row> rows[] = {
      {{ledger::NoteKind::NewerVersion, {"/h/ledger.db", "3", "2"}},
       {"/h/ledger.db was written by a newer version of Orvane (schema 3, this version knows 2); it is open "
        "read-only and left as it is, so nothing relayed now is recorded",
        "/h/ledger.db 由更新版本的 Orvane 写入（格式 3，本版本只认识 2）；已只读打开并保持原样，现在转发的请求不会记入",
        "newer version"}},
      {{ledger::NoteKind::MovedAside, {"/h/ledger.db", "file is not a database", "/h/ledger.db.broken-1"}},
       {"/h/ledger.db could not be read (file is not a database); moved aside to /h/ledger.db.broken-1, a new "
        "ledger begins",
        "/h/ledger.db 无法读取（file is not a database）；已移到 /h/ledger.db.broken-1，开始新的账本", "moved aside"}},
      {{ledger::NoteKind::FallsBehind, {"database is locked"}},
       {"writing falls behind (database is locked); relaying goes on, records beyond the queue are dropped",
        "写入跟不上（database is locked）；转发照常，超出队列的记录将被丢弃", "relaying goes on"}},
      {{ledger::NoteKind::WritesAgain, {"12"}},
       {"writing again; 12 records dropped so far", "恢复写入；至今共有 12 条记录未能记入", "dropped so far"}},
      {{ledger::NoteKind::NoLedger, {"/h/ledger.db: unable to open database file"}},
       {"cannot open it (/h/ledger.db: unable to open database file); relaying without a ledger, counting from now",
        "无法打开（/h/ledger.db: unable to open database file）；不记账本继续转发，从现在开始计数",
        "relaying without a ledger"}},
  };
  for (const auto& [n, r] : rows) {
    expectWorded(r, ledger::sayNote(n, noteWords(Lang::En)), ledger::sayNote(n, noteWords(Lang::Zh)));
  }
}

// Each row gives the same end twice, as the structured why and as the detail text, and the line is
// expected to follow why. The token row shows the difference: its detail is Chinese, so an English
// line that copied it would fail hasCjk.
TEST(LowerWords, WhyTheRelayIsOfflineInEachLanguage) {
  struct Case {
    tunnel::Offline why;
    std::string detail;  // what the agent's status says (the page's words)
    Row row;
  };
  // The fields of why are the step, the cause, the system's text, the HTTP status, the close code
  // and the platform's own word. A cause such as Refused is worded in each language and the
  // system's text left out; Cause::Other has no words, so the text is quoted. A refused handshake
  // shows its 502, and a close its 1012 with the reason.
  const Case cases[] = {
      {{EndStep::Dial, Cause::Refused, "Connection refused", 0, 0, ""},
       "dial: connect 127.0.0.1:9: Connection refused",
       {"Offline: cannot reach the platform (connection refused)", "离线：连不上平台（连接被拒绝）", "Connection refused"}},
      {{EndStep::Dial, Cause::NoHost, "Host not found (authoritative)", 0, 0, ""}, "dial: Host not found (authoritative)",
       {"Offline: cannot reach the platform (the platform's name does not resolve)", "离线：连不上平台（无法解析平台的地址）",
        "Host not found"}},
      {{EndStep::Tls, Cause::Other, "certificate verify failed", 0, 0, ""}, "dial: tls: certificate verify failed",
       {"Offline: the secure connection to the platform failed (certificate verify failed)",
        "离线：与平台的安全连接失败（certificate verify failed）", "dial: tls"}},
      {{EndStep::Handshake, Cause::None, "", 502, 0, ""}, "dial: bad handshake: HTTP 502 Bad Gateway",
       {"Offline: the platform refused the tunnel (HTTP 502)", "离线：平台拒绝了隧道（HTTP 502）", "bad handshake"}},
      {{EndStep::Welcome, Cause::TimedOut, "", 0, 0, ""}, "welcome: timed out",
       {"Offline: the platform did not welcome the relay (timed out)", "离线：平台没有接纳中继（超时）", "timed out"}},
      {{EndStep::NotWelcome, Cause::None, "", 0, 0, "ping"}, "expected welcome, got ping",
       {"Offline: the platform answered \"ping\" instead of its welcome", "离线：平台回复了 \"ping\"，而不是接纳",
        "expected welcome"}},
      {{EndStep::ClosedByPlatform, Cause::None, "", 0, 1012, "restarting"}, "websocket: close 1012: restarting",
       {"Offline: the platform closed the tunnel (code 1012: restarting)", "离线：平台关闭了隧道（代码 1012: restarting）",
        "websocket: close"}},
      {{EndStep::Lost, Cause::Eof, "End of file", 0, 0, ""}, "unexpected EOF",
       {"Offline: the tunnel broke (the platform hung up)", "离线：隧道中断（平台断开了连接）", "unexpected EOF"}},
      {{EndStep::Silent, Cause::TimedOut, "", 0, 0, ""}, "keep-alive ping: timed out",
       {"Offline: the tunnel went silent (timed out)", "离线：隧道没有回应（超时）", "keep-alive"}},
      {{EndStep::Stopped, Cause::None, "", 0, 0, ""}, "connection closed: agent stopped",
       {"Offline: the relay stopped", "离线：中继已停止", "agent stopped"}},
      {{EndStep::Closed, Cause::None, "", 0, 0, ""}, "connection closed",
       {"Offline: the connection closed", "离线：连接已关闭", "connection closed"}},
      {{EndStep::TokenInvalid, Cause::None, "", 0, 0, ""}, "登录已失效（绑定码被重置或在其他设备登录）",
       {"Offline: the platform rejected the agent token; sign in again (orvane-relay login)",
        "离线：登录已失效（绑定码被重置或在其他设备登录），请重新登录（orvane-relay login）", ""}},
      {{EndStep::NotStarted, Cause::None, "", 0, 0, ""}, "未启动", {"Offline: not started", "离线：未启动", ""}},
  };
  for (const auto& c : cases) {
    agent::Status s;
    s.Detail = c.detail;
    s.Why = c.why;
    expectWorded(c.row, statusLine(Lang::En, s, ""), statusLine(Lang::Zh, s, ""));
  }
  // The ledger's dropped records, in the line's language.
  agent::Status online;
  // With Online set, the line gives no offline reason. The fourth argument, left out in the loop,
  // is the count of dropped records; English groups it as 1,234 and Chinese writes 1234.
  online.Online = true;
  EXPECT_EQ(statusLine(Lang::En, online, "", 1234), "Online; the ledger falls behind, 1,234 records not recorded, relaying goes on");
  EXPECT_EQ(statusLine(Lang::Zh, online, "", 1234), "在线；账本写入跟不上，1234 条记录未能记入，转发照常");
}

}  // namespace
}  // namespace orvane::headless
