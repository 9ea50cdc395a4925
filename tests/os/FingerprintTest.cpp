/*
 * Checks how an agent's fingerprint is made from a user name and an identifier of the machine. A
 * script standing in for the xenstore client supplies the instance id; its output is cut, trimmed
 * and stripped of a prefix before it enters a plain text whose SHA-1 digest is the fingerprint.
 * When no id can be read, the MAC address takes its place. Text and digest are kept for the life
 * of the process, so the fixture empties those caches and puts PATH back around each test.
 */
#include "foundation/ExCode.h"
#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "os/AgentFingerprint.h"
#include "os/Environment.h"
#include "os/VmData.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <boost/shared_ptr.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

namespace zel {
namespace {

namespace fs = std::filesystem;

// A fake xenstore client: a shell script named like the real one in a temporary folder put first on PATH. The
// fingerprint caches are emptied around every test.
class VmDataTest : public ::testing::Test {
 protected:
  VmDataTest() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string of
    // its own.
    std::string pattern = (fs::temp_directory_path() / "VmDataTest.XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    if (const char* path = std::getenv("PATH")) {
      mOldPath = path;
    }
    ::setenv("PATH", (mDir.string() + ":" + mOldPath.value_or("/usr/bin:/bin")).c_str(), 1);
    AgentFingerprint::ResetCache();
  }
  ~VmDataTest() override {
    AgentFingerprint::ResetCache();
    if (mOldPath) {
      ::setenv("PATH", mOldPath->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(mDir, ignored);
  }

  // The client answers with the script body, which sees the key as "$1".
  void InstallClient(const std::string& body, fs::perms permissions = fs::perms::owner_all) {
    // Uses the name the code under test searches for, so the lookup on PATH finds this script
    // before a real client. A second call overwrites the script, which lets a test change the
    // answers midway.
    const fs::path client = mDir / vmdata::kXenstoreClient;
    std::ofstream(client) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(client, permissions);
  }

  // Answers the three keys of a Xen guest.
  void InstallXenGuest(const std::string& name) {
    // The name is printed with leading blanks to show that values are trimmed. An unknown key
    // fails with status 2, as a missing entry would.
    InstallClient(
        "case \"$1\" in\n"
        "  name) printf '  %s\\n' '" +
        name +
        "' ;;\n"
        "  vm-data/provider_data/region) echo dfw ;;\n"
        "  vm-data/provider_data/provider) echo nimbus ;;\n"
        "  *) echo \"no such key: $1\"; exit 2 ;;\n"
        "esac");
  }

  fs::path mDir;
  // Empty when PATH was not set at all, so that the destructor can remove the variable instead of
  // leaving it set to an empty text.
  std::optional<std::string> mOldPath;
};

TEST_F(VmDataTest, ReadsTheKeysOfAXenGuest) {
  InstallXenGuest("instance-i-0042");
  EXPECT_EQ(Environment::GetXenstoreName(), "instance-i-0042");
  EXPECT_EQ(Environment::GetXenstoreId(), "i-0042");
  EXPECT_EQ(Environment::GetXenstoreRegion(), "dfw");
  EXPECT_EQ(Environment::GetXenstoreProvider(), "nimbus");
  EXPECT_EQ(Environment::ReadXenstoreValue("name"), "instance-i-0042");
}

TEST_F(VmDataTest, InstancePrefixIsRemovedOnlyWhenExactlyAtTheStart) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"instance-abc", "abc"},
      {"Instance-abc", "Instance-abc"},
      {"INSTANCE-abc", "INSTANCE-abc"},
      {"my-instance-abc", "my-instance-abc"},
      {"instance-", ""},
      {"instance", "instance"},
      {"", ""},
  };
  for (const auto& [name, id] : rows) {
    SCOPED_TRACE(name);
    // The comparison is case-sensitive and looks only at the start; the bare prefix "instance-"
    // leaves an empty id.
    EXPECT_EQ(vmdata::StripInstancePrefix(name), id);
  }
  InstallXenGuest("Instance-abc");
  EXPECT_EQ(Environment::GetXenstoreId(), "Instance-abc");
}

TEST_F(VmDataTest, KeyReachesTheClientAsOneArgument) {
  // Prints the number of arguments before the key. A key split at its blank or expanded by the
  // shell would change the count or the text, so "1|" followed by the unchanged key proves the
  // quoting.
  InstallClient("printf '%s|%s' \"$#\" \"$1\"");
  for (const std::string key : {"vm-data/provider_data/region", "a b;'c $HOME `id`"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Environment::ReadXenstoreValue(key), "1|" + key);
  }
  // Program path and key are quoted separately, and error output is merged into the output that is
  // read.
  EXPECT_EQ(vmdata::BuildXenstoreCommand(Path("/opt/x tools/xenstore-read"), "name"),
            "'/opt/x tools/xenstore-read' 'name' 2>&1");
}

TEST_F(VmDataTest, OutputIsCutAt512BytesBeforeTrimming) {
  // Three blanks and 600 letters: the first 512 bytes hold the blanks and 509 letters.
  InstallClient("printf '   '; i=0; while [ $i -lt 600 ]; do printf x; i=$((i+1)); done; echo");
  EXPECT_EQ(Environment::GetXenstoreName(), std::string(509, 'x'));
}

TEST_F(VmDataTest, FailuresGiveAnEmptyValue) {
  {
    SCOPED_TRACE("non-zero exit status");
    InstallClient("echo 'no such key'; exit 3");
    test::LogCapture capture;
    EXPECT_EQ(Environment::GetXenstoreRegion(), "");
    // The log shows the output untrimmed, hence the line break before the closing brace, and names
    // the full key although the caller used a shorthand for the region.
    EXPECT_EQ(capture.Messages("ERROR"),
              std::vector<std::string>{"Unable to fetch value from xenstore. {exit_code=3, "
                                       "key=vm-data/provider_data/region, output=no such key\n}"});
  }
  {
    SCOPED_TRACE("error output counts as output");
    InstallClient("echo 'denied' >&2; exit 1");
    test::LogCapture capture;
    EXPECT_EQ(Environment::GetXenstoreName(), "");
    EXPECT_EQ(
        capture.Messages("ERROR"),
        std::vector<std::string>{"Unable to fetch value from xenstore. {exit_code=1, key=name, output=denied\n}"});
  }
  {
    SCOPED_TRACE("client that cannot run");
    // Without execute permission the script is present but cannot be started.
    InstallClient("echo never", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Environment::GetXenstoreName(), "");
  }
  {
    SCOPED_TRACE("no client");
    // The script is removed and PATH narrowed to its folder, so that a client installed on the
    // host cannot answer instead.
    fs::remove(mDir / vmdata::kXenstoreClient);
    ::setenv("PATH", mDir.string().c_str(), 1);
    EXPECT_EQ(Environment::GetXenstoreName(), "");
    EXPECT_EQ(Environment::GetXenstoreId(), "");
  }
  // The query through the hypervisor's management classes does not exist on this host.
  EXPECT_EQ(Environment::GetVmDataValue("name"), "");
}

TEST_F(VmDataTest, DigestIsLowerCaseHexSha1OfTheText) {
  // Expected digests from `printf '%s' TEXT | sha1sum`.
  struct Row {
    std::string user, xenId, mac, text, digest;
  };
  // An instance id takes precedence: the first two rows differ only in the MAC address and share
  // one digest. With both identifiers empty the text still carries an empty mac field.
  const std::vector<Row> rows = {
      {"bob", "i-0042", "", "username:bob;xen:i-0042;", "70f7c35b120bdbd8d3b8885d6838024fe7507a86"},
      {"bob", "i-0042", "0:21:93:1:2:10", "username:bob;xen:i-0042;", "70f7c35b120bdbd8d3b8885d6838024fe7507a86"},
      {"bob", "", "0:21:93:1:2:10", "username:bob;mac:0:21:93:1:2:10;", "65155aecd61c83054682e5ab4653e3ac3cb99026"},
      {"bob", "", "", "username:bob;mac:;", "100010648b9af5d85d6a08c7c1b7d646b6d13fe0"},
      {"", "", "", "username:;mac:;", "6650c4beffc803414d557b55cd45d84c1158db6e"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(AgentFingerprint::BuildPlainText(row.user, row.xenId, row.mac), row.text);
    EXPECT_EQ(AgentFingerprint::Digest(row.text), row.digest);
  }
  EXPECT_EQ(AgentFingerprint::Digest("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(VmDataTest, FingerprintOfAXenGuestUsesTheInstanceIdAndIsKept) {
  InstallXenGuest("instance-i-0042");
  test::LogCapture capture;
  EXPECT_EQ(AgentFingerprint::GetFingerprintPlainText("bob"), "username:bob;xen:i-0042;");
  EXPECT_EQ(AgentFingerprint::GetFingerprint("bob"), "70f7c35b120bdbd8d3b8885d6838024fe7507a86");
  const auto info = capture.Messages("INFO");
  // Two calls log only one pair of lines: the digest is made from the text already kept, without
  // asking the client again.
  EXPECT_EQ(info,
            (std::vector<std::string>{"Received agent user name (bob)", "Retrieved agent xen_store id (i-0042)"}));

  // The first answers stay for the life of the process, whatever later callers pass or the host now says.
  InstallClient("exit 1");
  EXPECT_EQ(AgentFingerprint::GetFingerprintPlainText("alice"), "username:bob;xen:i-0042;");
  EXPECT_EQ(AgentFingerprint::GetFingerprint("alice"), "70f7c35b120bdbd8d3b8885d6838024fe7507a86");
}

TEST_F(VmDataTest, FingerprintWithoutAnInstanceIdUsesTheMacAddress) {
  InstallClient("echo 'no such key'; exit 1");
  std::string mac;
  // Needs a host with a network interface whose address can be read; the expected text is built
  // from that address.
  ASSERT_TRUE(Environment::GetMacAddress(mac));
  const std::string text = "username:bob;mac:" + mac + ";";
  EXPECT_EQ(AgentFingerprint::GetFingerprint("bob"), AgentFingerprint::Digest(text));
  EXPECT_EQ(AgentFingerprint::GetFingerprintPlainText("bob"), text);
  // SHA-1 gives 20 bytes, written as two hex digits each.
  EXPECT_EQ(AgentFingerprint::GetFingerprint("bob").size(), 40u);
}

TEST_F(VmDataTest, EmptyUserNameFailsTheCheckAndLeavesNothingCached) {
  InstallXenGuest("instance-i-0042");
  try {
    AgentFingerprint::GetFingerprint("");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), ExCode::AssertFailed);
    // The last entry of the stack trace carries the text of the condition that failed.
    EXPECT_EQ(e.GetStackTrace().back()->mMessage, "!username.empty()");
  }
  // Had the failed call kept a text or digest for the empty name, this call would return it
  // instead of the digest for "bob".
  EXPECT_EQ(AgentFingerprint::GetFingerprint("bob"), "70f7c35b120bdbd8d3b8885d6838024fe7507a86");

  // The text alone accepts an empty name.
  AgentFingerprint::ResetCache();
  EXPECT_EQ(AgentFingerprint::GetFingerprintPlainText(""), "username:;xen:i-0042;");
}

}  // namespace
}  // namespace zel
