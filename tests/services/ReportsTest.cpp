/*
 * Pins the JSON that reports and their error records produce in both dialects, the limit on stored
 * errors, the translation of error texts, and the config states and times taken from a clock. A
 * test fills a report, adds errors through AddError, and then lets Serialize fill an object or
 * SerializeV2 append operations to an array. Errors are numbered from a counter shared by all
 * reports, which is why the fixture resets it before each test. Nothing is sent here: texts or
 * single members are compared directly.
 */
#include "foundation/Exception.h"
#include "services/BackupReport.h"
#include "services/CleanupReport.h"
#include "services/ReportError.h"
#include "services/RestoreReport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace zel {
namespace {

using boost::posix_time::time_from_string;
using test::ExpectError;
using test::LogCapture;

// Report texts as the account service receives them: compact, keys in byte order, raw UTF-8.
std::string V1(const ReportBase& report) {
  // The object is created first because Serialize adds to what it is given. nlohmann's default
  // object keeps its keys sorted, so the dumped text does not depend on the order in which members
  // were added.
  nlohmann::json object = nlohmann::json::object();
  report.Serialize(object);
  return object.dump();
}

std::string V2(const ReportBase& report) {
  // Unlike object keys, operations keep the order in which they were appended: start time, end
  // time, errors, then the members of the concrete report. Tests below rely on this when they read
  // patches[2] or patches[3].
  nlohmann::json patches = nlohmann::json::array();
  report.SerializeV2(patches);
  return patches.dump();
}

class ReportsTest : public ::testing::Test {
 protected:
  // Without the reset, an expected "Index":0 would hold only for the first test in the process
  // that adds an error.
  void SetUp() override { ReportBase::ResetErrorIndexForTests(); }

  // Times with microseconds, which neither dialect writes.
  static void SetTimes(ReportBase& report) {
    // The fraction is cut and not rounded: 07.654321 is written as second 07 in both dialects.
    report.mStartedTime = time_from_string("2021-03-04 05:06:07.654321");
    report.mEndedTime = time_from_string("2021-03-04 06:07:08.000001");
  }
};

// One fully filled backup report, compared as complete text, so added, lost or renamed members
// fail as well.
TEST_F(ReportsTest, BackupReportInBothDialects) {
  BackupReport report;
  SetTimes(report);
  report.mBackupId = "b-17";
  report.mBackupConfigurationId = "77";
  report.mSnapshotId = 12;
  // Version 1 writes the state as the number 6. Version 2 has no state operation in its list.
  report.mCurrentState = BackupReport::kStateCompleted;
  report.mFilesSearched = 9;
  report.mBytesSearched = 5000;
  report.mFilesBackedUp = 3;
  // Added to the other count when written: 3 + 2 gives 5 files backed up in both dialects.
  report.mFilesBackedUpStatus4 = 2;
  report.mBytesBackedUp = 1000u;
  // Counts towards the bandwidth: (1000 + 24) bytes over 10 seconds is 102.4, written as 102.
  report.mBytesInDb = 24u;
  report.mTransferSeconds = 10;
  report.mFilesRead = 7u;  // not serialised, like the other engine counters
  report.mReasonCode = ReasonCode::UnableToProcessSomeFiles;
  report.mDiagnostics = "Sauvegarde terminée";
  // Version 1 writes the type as 104 and adds a Readable text, which equals the path here because
  // no translation applies. Version 2 writes the type's name and has no readable text.
  report.AddError(ReportError(ReportErrorType::InaccessibleFileOrFolder, "/srv/données/a"));

  EXPECT_EQ(V1(report), R"({"AverageBandwidth":102,"BackupConfigurationId":77,"BackupId":"b-17","BytesBackedUp":1000,)"
                        R"("BytesInDb":24,"BytesSearched":5000,"CurrentState":6,"EndedTime":"2021-03-04 06:07:08Z",)"
                        R"("Errors":{"Count":1,"Diagnostics":"Sauvegarde terminée","List":[{"ErrorType":104,"Index":0,)"
                        R"("Path":"/srv/données/a","Readable":"/srv/données/a"}],"ReasonCode":400},"FilesBackedUp":5,)"
                        R"("FilesSearched":9,"SnapshotId":12,"StartedTime":"2021-03-04 05:06:07Z"})");
  // Neither the backup identifier nor the configuration identifier is in the patches. The times
  // use "T" between date and time, where version 1 has a space.
  EXPECT_EQ(V2(report),
            R"([{"op":"add","path":"/started_time","value":"2021-03-04T05:06:07Z"},)"
            R"({"op":"add","path":"/ended_time","value":"2021-03-04T06:07:08Z"},)"
            R"({"op":"add","path":"/errors","value":{"count":1,"diagnostics":"Sauvegarde terminée","list":[)"
            R"({"index":0,"path":"/srv/données/a","type":"InaccessibleFileOrFolder"}],)"
            R"("reason":"unable_to_process_some_files"}},)"
            R"({"op":"add","path":"/snapshot_id","value":12},{"op":"add","path":"/files_searched","value":9},)"
            R"({"op":"add","path":"/files_backed_up","value":5},{"op":"add","path":"/bytes_searched","value":5000},)"
            R"({"op":"add","path":"/bytes_backed_up","value":1000},{"op":"add","path":"/bytes_in_db","value":24},)"
            R"({"op":"add","path":"/bandwidth_avg_bps","value":102}])");
}

TEST_F(ReportsTest, RestoreReportInBothDialects) {
  RestoreReport report;
  SetTimes(report);
  report.mRestoreId = "r-5";
  report.mCurrentState = RestoreReport::kStateCompleted;
  report.mTotalFilesRestored = 4;
  // This is 2^64 - 1, the largest unsigned 64-bit value. Unlike the byte counts of a backup
  // report, it has no signed limit to pass.
  report.mTotalBytesRestored = 18446744073709551615u;  // unsigned: written as it is

  // A report without errors still writes the whole error block, with an empty list and reason code
  // 200.
  EXPECT_EQ(V1(report), R"({"CurrentState":3,"EndedTime":"2021-03-04 06:07:08Z","Errors":{"Count":0,)"
                        R"("Diagnostics":"","List":[],"ReasonCode":200},"RestoreId":"r-5",)"
                        R"("StartedTime":"2021-03-04 05:06:07Z","TotalBytesRestored":18446744073709551615,)"
                        R"("TotalFilesRestored":4})");
  EXPECT_EQ(V2(report), R"([{"op":"add","path":"/started_time","value":"2021-03-04T05:06:07Z"},)"
                        R"({"op":"add","path":"/ended_time","value":"2021-03-04T06:07:08Z"},)"
                        R"({"op":"add","path":"/errors","value":{"count":0,"diagnostics":"","list":[],)"
                        R"("reason":"success"}},{"op":"add","path":"/files_restored","value":4},)"
                        R"({"op":"add","path":"/bytes_restored","value":18446744073709551615}])");
}

TEST_F(ReportsTest, CleanupReportInBothDialects) {
  CleanupReport report;
  SetTimes(report);
  report.mCleanupReportId = "c-9";
  report.mFileBytesBefore = 900;
  report.mFileBytesAfter = 300;

  // The state was not set, so 4 is what a new cleanup report starts with. The top-level "Reason"
  // text exists in version 1 only.
  EXPECT_EQ(V1(report), R"({"CleanupReportId":"c-9","CleanupStateId":4,"EndedTime":"2021-03-04 06:07:08Z",)"
                        R"("Errors":{"Count":0,"Diagnostics":"","List":[],"ReasonCode":200},"FileBytesAfter":300,)"
                        R"("FileBytesBefore":900,"PurgedSnapshotIds":[],"Reason":"successful",)"
                        R"("StartedTime":"2021-03-04 05:06:07Z"})");
  EXPECT_EQ(V2(report),
            R"([{"op":"add","path":"/started_time","value":"2021-03-04T05:06:07Z"},)"
            R"({"op":"add","path":"/ended_time","value":"2021-03-04T06:07:08Z"},)"
            R"({"op":"add","path":"/errors","value":{"count":0,"diagnostics":"","list":[],)"
            R"("reason":"success"}},{"op":"add","path":"/bytes_before","value":900},)"
            R"({"op":"add","path":"/bytes_after","value":300},{"op":"add","path":"/snapshot_ids","value":[]}])");

  // Identifiers are written in the order given, 8 before 3. The empty list above was written as []
  // and not left out.
  report.mPurgedSnapshotIds = {8, 3};
  EXPECT_NE(V1(report).find(R"("PurgedSnapshotIds":[8,3])"), std::string::npos);
  EXPECT_NE(V2(report).find(R"({"op":"add","path":"/snapshot_ids","value":[8,3]})"), std::string::npos);
}

// A cleanup that failed or was stopped must not read as a success: reason code 500 and the failure text.
TEST_F(ReportsTest, FailedOrStoppedCleanupReportsCriticalErrorWithTheFailureText) {
  struct Row {
    const char* name;
    std::int32_t state;
    ReportError error;
  };
  const std::vector<Row> rows = {
      {"failed", CleanupReport::kStateFailed, ReportError(ReportErrorType::ZelException, "container x does not exist")},
      {"stopped", CleanupReport::kStateStopped, ReportError(ReportErrorType::ZelException, "cancelled externally")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CleanupReport report;
    // A single call has to set the state, the reason code and the diagnostics and also store the
    // error. The failure text comes from the error's mPath, so it appears both as diagnostics and
    // as the path of the first list entry.
    report.RecordFailure(row.state, row.error);
    nlohmann::json object = nlohmann::json::object();
    report.Serialize(object);
    EXPECT_EQ(object["CleanupStateId"], row.state);
    EXPECT_EQ(object["Errors"]["ReasonCode"], 500);
    EXPECT_EQ(object["Errors"]["Diagnostics"], row.error.mPath);
    EXPECT_EQ(object["Errors"]["List"][0]["Path"], row.error.mPath);
    EXPECT_EQ(object["Errors"]["List"][0]["ErrorType"], 101);
    nlohmann::json patches = nlohmann::json::array();
    report.SerializeV2(patches);
    // Index 2 is the errors operation, after the start and end times.
    EXPECT_EQ(patches[2]["value"]["reason"], "critical_error");
    EXPECT_EQ(patches[2]["value"]["diagnostics"], row.error.mPath);
  }
}

// Three figures part at the limit: GetErrorCount counts the calls, while the stored list and the
// serialised count stop at 50.
TEST_F(ReportsTest, FiftyErrorsAreStoredAndEveryCallIsCounted) {
  LogCapture log;
  BackupReport report;
  // Serialize needs decimal text here, otherwise the version 1 part of the test would end in an
  // exception.
  report.mBackupConfigurationId = "1";
  for (int i = 0; i < 51; ++i) {
    report.AddError(ReportError(ReportErrorType::MissingInclusion, "/missing/" + std::to_string(i)));
  }
  EXPECT_EQ(report.GetErrorCount(), 51);
  ASSERT_EQ(report.GetErrors().size(), 50u);
  // Indexes 0 to 49 are the first fifty errors: the one past the limit is dropped and does not
  // push out an older one.
  EXPECT_EQ(report.GetErrors().back().mIndex, 49);

  nlohmann::json object = nlohmann::json::object();
  report.Serialize(object);
  EXPECT_EQ(object["Errors"]["Count"], 50);
  EXPECT_EQ(object["Errors"]["List"].size(), 50u);
  nlohmann::json patches = nlohmann::json::array();
  report.SerializeV2(patches);
  EXPECT_EQ(patches[2]["value"]["count"], 50);

  // The dropped error is not lost silently. Its type number, 103, and its path go to the log at
  // DEBUG level.
  const std::vector<std::string> debug = log.Messages("DEBUG");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Too many errors; unable to add: 103 info: /missing/50"),
            debug.end());
}

TEST_F(ReportsTest, ErrorIndexNumbersTheErrorsOfAllReports) {
  RestoreReport first;
  for (int i = 0; i < 3; ++i) {
    first.AddError(ReportError());
  }
  CleanupReport second;
  second.AddError(ReportError());
  EXPECT_EQ(first.GetErrors()[0].mIndex, 0);
  EXPECT_EQ(first.GetErrors()[2].mIndex, 2);
  // The second report starts at 3, not 0, because the first one used 0, 1 and 2. An index is
  // therefore not a position in its own report's list.
  EXPECT_EQ(second.GetErrors()[0].mIndex, 3);
}

TEST_F(ReportsTest, BackupFiguresAndTheirLimits) {
  BackupReport report;
  report.mBackupConfigurationId = "5";
  nlohmann::json patches = nlohmann::json::array();
  report.SerializeV2(patches);
  for (const auto& patch : patches) {
    EXPECT_NE(patch["path"], "/snapshot_id");  // -1: no snapshot was started
  }
  // With no transfer time the result is 0, so there is no division by zero.
  EXPECT_EQ(report.GetAverageBandwidth(), 0);  // no transfer time
  nlohmann::json object = nlohmann::json::object();
  report.Serialize(object);
  // Version 1 writes -1 as it stands, whereas version 2 leaves the operation out.
  EXPECT_EQ(object["SnapshotId"], -1);

  // 0 counts as a real snapshot identifier, so only -1 suppresses the operation. It then comes
  // directly after the errors, at index 3.
  report.mSnapshotId = 0;
  patches = nlohmann::json::array();
  report.SerializeV2(patches);
  EXPECT_EQ(patches[3]["path"], "/snapshot_id");

  // A transfer time is needed for the next check, since without one the bandwidth is 0, as seen
  // above.
  report.mTransferSeconds = 10;
  report.mBytesBackedUp = std::uint64_t{1} << 63;  // does not fit the signed figures
  // The overflow is reported as an error instead of turning into a negative figure, and it stops
  // both serialisers too.
  ExpectError([&] { report.GetAverageBandwidth(); }, ExCode::IntegerOverflow, "Integer overflow");
  ExpectError([&] { V1(report); }, ExCode::IntegerOverflow);
  ExpectError([&] { V2(report); }, ExCode::IntegerOverflow);
}

// Not a decimal number: the conversion fails with a standard exception before anything could be sent.
TEST_F(ReportsTest, BackupConfigurationIdMustBeADecimalNumber) {
  // Empty text, digits followed by a letter, and no digits at all. "12a" must fail as a whole and
  // may not be taken as 12.
  for (const char* id : {"", "12a", "x"}) {
    SCOPED_TRACE(id);
    BackupReport report;
    report.mBackupConfigurationId = id;
    EXPECT_THROW(V1(report), std::exception);
    // The conversion runs a second time to look at the exception's type, which EXPECT_THROW does
    // not tell. The handler for zel::Exception stands first so that it is chosen even if that type
    // derives from std::exception.
    try {
      V1(report);
    } catch (const Exception&) {
      ADD_FAILURE() << "a zel::Exception";
    } catch (const std::exception&) {
    }
    EXPECT_NO_THROW(V2(report));  // "/v2" has no such member
  }
}

TEST_F(ReportsTest, ReasonCodeWithoutV2Text) {
  RestoreReport report;
  // A code without a version 2 text: version 1 writes the number as it is, while version 2 drops
  // the "reason" member instead of writing an empty one.
  report.mReasonCode = 402;
  nlohmann::json object = nlohmann::json::object();
  report.Serialize(object);
  EXPECT_EQ(object["Errors"]["ReasonCode"], 402);
  nlohmann::json patches = nlohmann::json::array();
  report.SerializeV2(patches);
  EXPECT_FALSE(patches[2]["value"].contains("reason"));
  for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{{200, "success"},
                                                                           {400, "unable_to_process_some_files"},
                                                                           {401, "unable_to_process_some_folders"},
                                                                           {500, "critical_error"},
                                                                           {501, "disk_error"},
                                                                           {502, "network_error"}}) {
    EXPECT_EQ(ReportBase::GetReasonText(code), text);
  }
}

// Compares an error record in both dialects for each way of creating one. The records are not
// added to a report, so their index stays 0.
TEST_F(ReportsTest, ErrorRecordsOfEachOrigin) {
  // Built by hand so that its description and code (3012 in the output) are known in advance.
  const Exception zelError("zel::Archiver::Open", "zel::Archiver::Open", 12, ExCode::ArchiveUnreadable,
                           std::string("Failed to read archive"));
  struct Row {
    const char* name;
    ReportError error;
    std::string v1;
    std::string v2;
  };
  // A job failure writes an empty exception object, a standard exception writes only its
  // description, and the default and unnamed types have no exception member. Type 42 has no name,
  // so version 1 still writes the number and version 2 leaves "type" out.
  const std::vector<Row> rows = {
      {"job failure", ReportError(101, "disk gone"),
       R"({"ErrorType":101,"Exception":{},"Index":0,"Path":"disk gone","Readable":"disk gone"})",
       R"({"exception":{},"index":0,"path":"disk gone","type":"ZelException"})"},
      {"standard exception", ReportError(std::runtime_error("bad alloc"), "/a"),
       R"({"ErrorType":102,"Exception":{"Description":"bad alloc"},"Index":0,"Path":"/a","Readable":"/a"})",
       R"({"exception":{"description":"bad alloc"},"index":0,"path":"/a","type":"StdException"})"},
      {"zel exception", ReportError(zelError, "/b"), "", ""},  // compared member by member below
      {"default", ReportError(), R"({"ErrorType":100,"Index":0,"Path":"","Readable":""})",
       R"({"index":0,"path":"","type":"Unknown"})"},
      {"unnamed type", ReportError(42, "/c"), R"({"ErrorType":42,"Index":0,"Path":"/c","Readable":"/c"})",
       R"({"index":0,"path":"/c"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nlohmann::json v1 = nlohmann::json::object();
    row.error.Serialize(v1);
    nlohmann::json v2 = nlohmann::json::object();
    row.error.SerializeV2(v2);
    // The empty text marks the zel::Exception row. Its details are the exception's full
    // description, so they are compared with GetFullDescription and not with fixed text.
    if (row.v1.empty()) {
      EXPECT_EQ(v1["Exception"]["ExCode"], 3012);
      EXPECT_EQ(v1["Exception"]["Details"], zelError.GetFullDescription());
      EXPECT_EQ(v1["Exception"]["Description"], "Failed to read archive");
      EXPECT_EQ(v2["exception"], (nlohmann::json{{"code", 3012},
                                                 {"details", zelError.GetFullDescription()},
                                                 {"description", "Failed to read archive"}}));
      continue;
    }
    EXPECT_EQ(v1.dump(), row.v1);
    EXPECT_EQ(v2.dump(), row.v2);
  }
}

// Each row gives an error text and the short readable form expected for it. Several rows would fit
// more than one entry, so the order of the entries is tested along with their patterns.
TEST_F(ReportsTest, TranslationTable) {
  struct Row {
    std::string text;
    std::string readable;
  };
  // The component named in the text can decide the result: "not enough disk space" after
  // VaultDbManager concerns the vault download, and after VerifyFreeSpace it is the plain disk
  // space message. Numbers may carry over, as 4010 does into "Error 4010".
  const std::vector<Row> rows = {
      {"curl: ssl connect error (35)", "NB SSL connect error"},
      {"failed to upload x: Http 400", "NB Failed to upload bundles - HTTP 400"},
      {"failed to upload: could not connect to server", "NB Failed to upload bundles - Server connection"},
      {"failed to upload one or more file data bundles after a timeout", "NB Failed to upload bundles - Timeout"},
      {"failed to upload one or more file data bundles: hash differs", "NB Failed to upload bundles - Mismatched hash"},
      {"failed to upload one or more file data bundles: File not found. uploading bundle file 7",
       "NB Failed to upload bundles - File not found"},
      {"Failed to upload one or more file data bundles: Error 4010 uploading bundle file 3",
       "NB Failed to upload bundles - Error 4010"},
      {"Failed to upload one or more file data bundles: got HTTP 408", "NB Failed to upload bundles - HTTP 408"},
      {"failed to upload one or more file data bundles", "NB Failed to upload bundles"},
      {"NimbaraConnection::Put HTTP 401", "NB Auth Error - HTTP 401"},
      {"NimbaraConnection::Put HTTP 413", "NB Rate Limiting - HTTP 413"},
      {"NimbaraConnection::Put HTTP 408", "NB Request Timeout - HTTP"},
      {"CurlEasyPerformWrapper: Timeout was reached", "VQ No InternalNet"},
      {"CurlEasyPerformWrapper: Couldn't connect to server", "VQ Server connection issue"},
      {"VaultBackupEngine: could not resolve host name", "VQ Could not resolve host name"},
      {"CurlEasyPerformWrapper: Invalid snapshot", "VQ Invalid snapshot"},
      {"CurlEasyPerformWrapper: Failed sending data to the peer", "Degraded Network - Error Sending Data To Peer"},
      {"CurlEasyPerformWrapper: Failure when receiving data from the peer",
       "Degraded Network - Error Receiving Data From Peer"},
      {"Error while uploading an object: HTTP 504", "Degraded Network - Gateway Timeout - HTTP 504"},
      {"VaultDbManager: not enough disk space", "User - Insufficient Disk Space for vault download"},
      {"VerifyFreeSpace: not enough disk space", "User - Insufficient Disk Space"},
      {"VerifyFreeSpace: no inodes left", "User - Insufficient i-nodes"},
      {"MemoryBuffer overflow", "ORX - Memory Buffer Error"},
      {"the database request failed", "ORX - Database Request Failed"},
      {"unable to open database file", "ORX - Unable to open database file"},
      {"AfsRecursiveIterator: gone", "ORX - AfsRecursiveIterator"},
      {"Failed to close part while compressing", "ORX - Database Compression Error"},
      {"Database disk image is malformed", "ORX - Database disk image is malformed"},
      {"statcontainer: invalid snapshot id and engine", "ORX - Invalid Snapshot"},
      {"CreateFs: invalid snapshot id and engine", "ORX - Missing Container"},
      {"Archiver: Failed to read archive /v/backup.db.gz", "ORX - Failure to read archived db"},
      {"Missing password for encrypted volume", "ORX - Missing password for encrypted volume"},
      {"Backup configuration not found (12)", "ORX - Backup configuration not found"},
      {"container vault-1 does not exist", "ORX - Container does not exist"},
      {"not following symlink /a", "ORX - Symlink stored but not followed"},
      {"duplicate current file name flag ignored", "ORX - duplicate file name flag ignored"},
      // "." matches line breaks: fragments on different lines of a full description still match.
      {"1: [Archiver: 3] Ex Code(3012)\n2: Failed to read archive\n   /v/backup.db.gz\n",
       "ORX - Failure to read archived db"},
      // Order: the timeout entry comes before the general upload entry.
      {"x failed to upload one or more file data bundles, then a timeout", "NB Failed to upload bundles - Timeout"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ReportError::TranslateMessage(row.text), row.readable);
  }
}

// Text without a matching entry is returned unchanged, and a warning names it so that the gap can
// be seen in the log.
TEST_F(ReportsTest, UntranslatedTextComesBackWithAWarning) {
  LogCapture log;
  EXPECT_EQ(ReportError::TranslateMessage("SSL CONNECT ERROR"), "SSL CONNECT ERROR");  // case-sensitive
  EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{"could not translate: SSL CONNECT ERROR"});
  // A long text that matches nothing still comes back (and in reasonable time).
  const std::string longText(20000, 'a');
  EXPECT_EQ(ReportError::TranslateMessage(longText), longText);
}

TEST_F(ReportsTest, ConfigStatesKeepOnePerSecondAndAreDumpedInOrder) {
  RestoreReport report;
  boost::posix_time::ptime now = time_from_string("2021-03-04 05:06:07.100000");
  // Captures the variable by reference, so assigning to "now" moves the report's clock.
  report.SetClock([&now] { return now; });
  report.AddConfigState("first");
  now = time_from_string("2021-03-04 05:06:07.900000");
  report.AddConfigState("second");
  now = time_from_string("2021-03-04 05:06:06.000000");  // an earlier second sorts first
  report.AddConfigState("earlier");
  // The keys are texts of fixed width with the largest unit first, so the map's text order is also
  // the order in time, whatever the order of the calls.
  EXPECT_EQ(report.GetConfigStates(), (std::map<std::string, std::string>{{"2021-03-04 05:06:06Z", "earlier"},
                                                                          {"2021-03-04 05:06:07Z", "second"}}));
  LogCapture log;
  report.DumpConfigStates();
  // One warning is logged per stored state, oldest first.
  EXPECT_EQ(log.Messages("WARN"), (std::vector<std::string>{"config state at 2021-03-04 05:06:06Z was earlier",
                                                            "config state at 2021-03-04 05:06:07Z was second"}));
}

TEST_F(ReportsTest, TimesComeFromTheClock) {
  BackupReport report;
  report.SetClock([] { return time_from_string("2022-01-02 03:04:05.5"); });
  report.SetStartedTime();
  report.SetEndedTime();
  // The stored time keeps its half second. The fraction is lost only when the report is written.
  EXPECT_EQ(report.mStartedTime, time_from_string("2022-01-02 03:04:05.5"));
  EXPECT_EQ(report.mEndedTime, report.mStartedTime);
}

// The base class has no members of its own to write.
TEST_F(ReportsTest, BaseHooksAreNotImplemented) {
  // Overrides nothing and still compiles, so a report type that forgets its hooks is not caught by
  // the compiler. It fails with NotImplemented when it is first serialised.
  struct Bare : ReportBase {};
  Bare report;
  ExpectError([&] { V1(report); }, ExCode::NotImplemented, "");
  ExpectError([&] { V2(report); }, ExCode::NotImplemented, "");
}

}  // namespace
}  // namespace zel
