/*
 * Sends reports and operation states to a fake account service and checks the method, path,
 * headers and body that arrive. The dialect is shared state, so a test chooses it with UseDialect
 * before the call: 2 means PATCH requests with JSON patches under /v2, while 0 and 1 mean the
 * /v1.0 paths. Expected report bodies come from the reports' own serialisers, so what is tested
 * here is routing and transport, not the wording of a report. The remaining tests cover refused
 * requests, reports that cannot be written, and the log lines of state updates.
 */
#include "services/AccountServices.h"
#include "services/BackupReport.h"
#include "services/CleanupReport.h"
#include "services/OperationState.h"
#include "services/RestoreReport.h"
#include "services/ServicesTestSupport.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <functional>
#include <string>
#include <vector>

namespace zel::test {
namespace {

// Serialize adds members to an object the caller provides, so it starts from an empty object and
// not from a null value. The result serves as the expected version 1 body.
std::string V1Text(const ReportBase& report) {
  nlohmann::json object = nlohmann::json::object();
  report.Serialize(object);
  return object.dump();
}

// SerializeV2 appends operations to an array, and their order is part of the text that gets
// compared.
std::string V2Text(const ReportBase& report) {
  nlohmann::json patches = nlohmann::json::array();
  report.SerializeV2(patches);
  return patches.dump();
}

// Holds one report of each kind with distinct identifiers, so a report sent to another kind's path
// is noticed. The configuration identifier is numeric text because the version 1 backup report
// writes it as a number.
class ReportSubmissionTest : public AccountServicesTest {
 protected:
  ReportSubmissionTest() {
    mBackup.mBackupId = "b-17";
    mBackup.mBackupConfigurationId = "42";
    mRestore.mRestoreId = "r-5";
    mCleanup.mCleanupReportId = "c-9";
    // The vector type is spelled out because a braced list of three different pointer types gives
    // the loop no common type to deduce.
    for (ReportBase* report : std::vector<ReportBase*>{&mBackup, &mRestore, &mCleanup}) {
      report->mStartedTime = boost::posix_time::time_from_string("2021-03-04 05:06:07");
      report->mEndedTime = boost::posix_time::time_from_string("2021-03-04 06:07:08");
    }
  }

  BackupReport mBackup;
  RestoreReport mRestore;
  CleanupReport mCleanup;
};

TEST_F(ReportSubmissionTest, ReportsInTheDialectOfTheMoment) {
  struct Row {
    const char* name;
    std::function<void()> send;
    // Refers to the fixture's report rather than a copy, so the expected text is taken from the
    // same object the lambda sends.
    const ReportBase& report;
    std::string v1Path;
    std::string v2Path;
  };
  // Version 1 has one fixed path for each kind of report and leaves the identifier to the body.
  // Version 2 ends the path with the identifier.
  const std::vector<Row> rows = {
      {"backup", [&] { AccountServices::SendBackupReport(mFake.Host(), mToken, mBackup); }, mBackup,
       "/v1.0/backup/report", "/v2/project-9/backups/b-17"},
      {"restore", [&] { AccountServices::SendRestoreReport(mFake.Host(), mToken, mRestore); }, mRestore,
       "/v1.0/restore/report", "/v2/project-9/restores/r-5"},
      {"cleanup", [&] { AccountServices::SendCleanupReport(mFake.Host(), mToken, mCleanup); }, mCleanup,
       "/v1.0/cleanup/report", "/v2/project-9/cleanups/c-9"},
  };
  for (const std::int32_t version : {0, 1, 2}) {
    UseDialect(version);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " in dialect " + std::to_string(version));
      // The fake keeps requests from earlier sends, and nine are made here (three dialects, three
      // reports), so the list is emptied before each one.
      mFake.ClearRequests();
      row.send();
      const FakeRequest request = OnlyRequest();
      if (version == 2) {
        EXPECT_EQ(request.method, "PATCH");
        EXPECT_EQ(request.path, row.v2Path);
        EXPECT_EQ(request.Header("Content-Type"), "application/json-patch+json");
        EXPECT_EQ(request.Header("X-Project-Id"), "project-9");
        EXPECT_EQ(request.Header("X-Agent-Id"), "agent-7");
        EXPECT_EQ(request.body, V2Text(row.report));
      } else {
        EXPECT_EQ(request.method, "PUT");
        EXPECT_EQ(request.path, row.v1Path);
        // The project and agent headers belong to version 2. Their absence is checked as well, so
        // they cannot leak into the older dialect.
        EXPECT_FALSE(request.HasHeader("X-Project-Id"));
        EXPECT_FALSE(request.HasHeader("X-Agent-Id"));
        EXPECT_EQ(request.body, V1Text(row.report));
      }
      EXPECT_EQ(request.Header("X-Auth-Token"), PlainText(mToken));
    }
  }
}

TEST_F(ReportSubmissionTest, ReportPathsWithEmptyOrUnusualIdentifiers) {
  UseDialect(2);
  mBackup.mBackupId = "";
  // The collection itself is no resource: the fake refuses it.
  ExpectError([&] { AccountServices::SendBackupReport(mFake.Host(), mToken, mBackup); }, ExCode::Rethrown);
  // An empty identifier is not checked before sending: the request goes out with a path that ends
  // in a slash, and the error comes from the answer.
  EXPECT_EQ(OnlyRequest().path, "/v2/project-9/backups/");
  mFake.ClearRequests();
  // Changed after UseDialect and still visible in the next path, so the project is taken from the
  // settings when the report is sent.
  mSettings.projectId = "";
  // Within an identifier "/" becomes %2F and the space becomes %20, so "../r 5" stays one segment
  // and cannot lead out of the collection.
  mRestore.mRestoreId = "../r 5";
  AccountServices::SendRestoreReport(mFake.Host(), mToken, mRestore);  // the fake takes an empty project
  EXPECT_EQ(OnlyRequest().path, "/v2//restores/..%2Fr%205");
}

TEST_F(ReportSubmissionTest, RefusedReportIsAnErrorOnTheStandardPath) {
  for (const int status : {409, 500}) {
    for (const std::int32_t version : {1, 2}) {
      SCOPED_TRACE(std::to_string(status) + " in dialect " + std::to_string(version));
      UseDialect(version);
      // The pattern matches any path, so only the method has to follow the dialect.
      mFake.Script(version == 2 ? "PATCH" : "PUT", ".*", FakeAnswer::Status(status));
      LogCapture log;
      const Exception error = ThrownError([&] { AccountServices::SendCleanupReport(mFake.Host(), mToken, mCleanup); });
      EXPECT_EQ(error.GetOriginatingErrorCode(), ExCode::UnexpectedApiStatus);
      EXPECT_EQ(error.GetOriginatingDescription(),
                "API: Error submitting report (Server returned HTTP " + std::to_string(status) + ")");
      EXPECT_EQ(error.GetErrorCode(), ExCode::Rethrown);
      // The last entry of the trace names the function that added the context frame, which tells
      // the two dialects apart.
      EXPECT_EQ(error.GetStackTrace().back()->mFunction,
                version == 2 ? "zel::AccountServices::SendReportV2" : "zel::AccountServices::SendReport");
      // A refused report leaves exactly one warning of this form, whose text starts with a line
      // break.
      EXPECT_EQ(MessagesStartingWith(log, "WARN", "\n").size(), 1u);
    }
  }
  // 204 is success.
  UseDialect(1);
  mFake.Script("PUT", ".*", FakeAnswer::Status(204));
  EXPECT_NO_THROW(AccountServices::SendCleanupReport(mFake.Host(), mToken, mCleanup));
}

// A report that cannot be written sends nothing, and its error reaches the job as it was raised.
TEST_F(ReportSubmissionTest, UnwritableReportSendsNothing) {
  UseDialect(1);
  // Version 1 has to turn this text into a number, which fails before a request exists.
  mBackup.mBackupConfigurationId = "not a number";
  LogCapture log;
  // The handler for zel::Exception stands first so that it is the one chosen even if that type
  // derives from std::exception. The test passes only through the last handler.
  try {
    AccountServices::SendBackupReport(mFake.Host(), mToken, mBackup);
    ADD_FAILURE() << "no exception";
  } catch (const Exception&) {
    ADD_FAILURE() << "a zel::Exception";
  } catch (const std::exception&) {
  }
  // Made valid again, so that the byte count below is the sole cause of the next failures.
  mBackup.mBackupConfigurationId = "42";
  // 2^63 is 9223372036854775808, one more than a signed 64-bit number can hold.
  mBackup.mBytesInDb = std::uint64_t{1} << 63;
  for (const std::int32_t version : {1, 2}) {
    UseDialect(version);
    const Exception error = ThrownError([&] { AccountServices::SendBackupReport(mFake.Host(), mToken, mBackup); });
    // The code is IntegerOverflow itself and not Rethrown: the report is serialised before the
    // guarded section around the request begins.
    EXPECT_EQ(error.GetErrorCode(), ExCode::IntegerOverflow);  // no context frame
  }
  EXPECT_TRUE(mFake.Requests().empty());
  EXPECT_TRUE(MessagesStartingWith(log, "WARN", "\n").empty());
}

// File names need not be UTF-8: the report still goes, with such bytes replaced.
TEST_F(ReportSubmissionTest, ReportWithANameThatIsNotUtf8IsStillSent) {
  UseDialect(1);
  // A lone byte E9 is not valid UTF-8. The body carries U+FFFD in its place, the bytes EF BF BD.
  // V1Text is no help with the expectation, because a plain dump() throws on such a string.
  mRestore.AddError(ReportError(ReportErrorType::FileIntegrityCheckFailed, "/srv/caf\xe9.txt"));
  AccountServices::SendRestoreReport(mFake.Host(), mToken, mRestore);
  EXPECT_NE(OnlyRequest().body.find("/srv/caf\xef\xbf\xbd.txt"), std::string::npos);
}

// Goes through the states by number, so the numeric values are pinned together with their routes.
// A state without a route in the current dialect must fail with NotImplemented.
TEST_F(ReportSubmissionTest, OperationStatesInBothDialects) {
  struct Row {
    std::int32_t value;
    const char* v1;  // "kind/state", or nothing
    const char* v2Collection;
    const char* v2State;
  };
  // Version 1 takes only some states of unfinished work: 0, 1, 2, 10, 12, 17 and 18. Version 2
  // takes all of 0 to 22. The last two rows lie just outside that range and have no route in
  // either dialect.
  const std::vector<Row> rows = {
      {0, "backup/queued", "backups", "queued"},
      {1, "backup/preparing", "backups", "preparing"},
      {2, "backup/inprogress", "backups", "in_progress"},
      {3, nullptr, "backups", "completed"},
      {4, nullptr, "backups", "completed_with_errors"},
      {5, nullptr, "backups", "skipped"},
      {6, nullptr, "backups", "missed"},
      {7, nullptr, "backups", "failed"},
      {8, nullptr, "backups", "stopped"},
      {9, nullptr, "backups", "canceled"},
      {10, "restore/queued", "restores", "queued"},
      {11, nullptr, "restores", "preparing"},
      {12, "restore/inprogress", "restores", "in_progress"},
      {13, nullptr, "restores", "completed"},
      {14, nullptr, "restores", "completed_with_errors"},
      {15, nullptr, "restores", "stopped"},
      {16, nullptr, "restores", "failed"},
      {17, "cleanup/queued", "cleanups", "queued"},
      {18, "cleanup/inprogress", "cleanups", "in_progress"},
      {19, nullptr, "cleanups", "completed"},
      {20, nullptr, "cleanups", "completed_with_errors"},
      {21, nullptr, "cleanups", "stopped"},
      {22, nullptr, "cleanups", "failed"},
      {23, nullptr, nullptr, nullptr},
      {-1, nullptr, nullptr, nullptr},
  };
  LogCapture log;
  for (const Row& row : rows) {
    const auto state = static_cast<OperationState::Type>(row.value);
    for (const std::int32_t version : {1, 2}) {
      SCOPED_TRACE("state " + std::to_string(row.value) + " in dialect " + std::to_string(version));
      UseDialect(version);
      mFake.ClearRequests();
      const bool routed = version == 2 ? row.v2Collection != nullptr : row.v1 != nullptr;
      if (!routed) {
        ExpectError([&] { AccountServices::UpdateOperationState(mFake.Host(), mToken, "1234", state); },
                    ExCode::NotImplemented, "");
        // The missing route is noticed before anything is sent.
        EXPECT_TRUE(mFake.Requests().empty());
        continue;
      }
      AccountServices::UpdateOperationState(mFake.Host(), mToken, "1234", state);
      const FakeRequest request = OnlyRequest();
      if (version == 2) {
        EXPECT_EQ(request.method, "PATCH");
        EXPECT_EQ(request.path, std::string("/v2/project-9/") + row.v2Collection + "/1234");
        // The spaces belong to the expected text, including the one before the closing brace, so
        // this body differs in form from the compact report patches.
        EXPECT_EQ(request.body,
                  std::string(R"([{"op": "replace", "path": "/state", "value": ")") + row.v2State + R"(" }])");
        EXPECT_EQ(request.Header("Content-Type"), "application/json-patch+json");
        EXPECT_EQ(request.Header("X-Project-Id"), "project-9");
      } else {
        // Derives the member name from the path: "restore/inprogress" gives the kind "restore",
        // whose first letter is raised to 'R', and with "Id" added the body becomes
        // {"RestoreId":"1234"}.
        const std::string kind = std::string(row.v1).substr(0, std::string(row.v1).find('/'));
        const std::string member = std::string(1, static_cast<char>(kind[0] - 'a' + 'A')) + kind.substr(1) + "Id";
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, std::string("/v1.0/") + row.v1);
        EXPECT_EQ(request.body, "{\"" + member + "\":\"1234\"}");
        EXPECT_FALSE(request.HasHeader("X-Project-Id"));
      }
    }
  }
  ExpectNotLogged(log, PlainText(mToken));
}

TEST_F(ReportSubmissionTest, StateLogLinesAndEncodedIdentifiers) {
  UseDialect(2);
  LogCapture log;
  // The path holds the encoded identifier, while the log line shows it as it was passed in, next
  // to the collection name.
  AccountServices::UpdateOperationState(mFake.Host(), mToken, "a/b c", OperationState::CleanupFailed);
  EXPECT_EQ(OnlyRequest().path, "/v2/project-9/cleanups/a%2Fb%20c");
  EXPECT_EQ(MessagesStartingWith(log, "INFO", "API: Sending state"),
            std::vector<std::string>{R"(API: Sending state "failed" with [{"op": "replace", "path": "/state", )"
                                     R"("value": "failed" }] for cleanups_id [a/b c])"});
  UseDialect(1);
  AccountServices::UpdateOperationState(mFake.Host(), mToken, "77", OperationState::RestoreQueued);
  // Version 1 logs the identifier on a DEBUG line of its own, and its INFO line ends after the
  // body.
  EXPECT_EQ(MessagesStartingWith(log, "DEBUG", "Restore ID: "), std::vector<std::string>{"Restore ID: 77"});
  EXPECT_EQ(MessagesStartingWith(log, "INFO", "API: Sending state \"queued\""),
            std::vector<std::string>{R"(API: Sending state "queued" with {"RestoreId":"77"})"});
}

TEST_F(ReportSubmissionTest, RefusedStateIsAnError) {
  struct Row {
    std::int32_t version;
    std::string message;
  };
  // Both dialects get the same answer body, but only the version 2 message repeats it.
  const std::vector<Row> rows = {
      {1, R"(API: server returned HTTP code 500 for URL /v1.0/backup/queued body {"BackupId":"9"})"},
      {2, R"(API: server returned HTTP code 500 for URL /v2/project-9/backups/9 body [{"op": "replace", )"
          R"("path": "/state", "value": "queued" }], resp body {"error":"down"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    UseDialect(row.version);
    mFake.Script(row.version == 2 ? "PATCH" : "POST", ".*", FakeAnswer::Body(500, R"({"error":"down"})"));
    LogCapture log;
    const Exception error = ThrownError(
        [&] { AccountServices::UpdateOperationState(mFake.Host(), mToken, "9", OperationState::BackupQueued); });
    EXPECT_EQ(error.GetOriginatingErrorCode(), ExCode::UnexpectedApiStatus);
    EXPECT_EQ(error.GetOriginatingDescription(), row.message);
    EXPECT_EQ(error.GetErrorCode(), ExCode::Rethrown);
    // The logged error and the exception carry the same text, and it is logged once.
    EXPECT_EQ(MessagesStartingWith(log, "ERROR", "API: "), std::vector<std::string>{row.message});
  }
}

TEST_F(ReportSubmissionTest, EmptyAddressSendsNothing) {
  LogCapture log;
  // This overload takes a finished body and address in place of an identifier and a state. An
  // empty address means there is nothing to call: it logs a line and returns without an error.
  AccountServices::UpdateOperationState(mFake.Host(), mToken, std::string(R"({"BackupId":"1"})"), std::string());
  AccountServices::UpdateOperationStateV2(mFake.Host(), mToken, "[]", std::string());
  EXPECT_TRUE(mFake.Requests().empty());
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(MessagesStartingWith(log, "INFO", "empty URL"),
            (std::vector<std::string>{"empty URL: no HTTP request sent", "empty URL: no HTTP request sent"}));
}

}  // namespace
}  // namespace zel::test
