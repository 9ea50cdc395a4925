// The object-store file system against the fake store: names, directories as markers, listings of whole subtrees,
// the encryption marker, what a missing object means for each operation, streaming through references, and the
// operations an object store does not have.

#include "objectstore/FakeStoreFixture.h"

#include "crypto/EncryptedData.h"
#include "crypto/MasterKey.h"
#include "fs/FileStat.h"
#include "fs/FileSystemStat.h"
#include "objectstore/NimbaraFs.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::ByteSource;
using test::Md5Hex;
using test::StoreReply;
using test::StoreRequest;
using test::Thrown;

Path FsStoragePath(const std::string& text) {
  return Path(text, PathStyle::Storage);
}

class NimbaraFsTest : public test::FakeStoreTest {
 protected:
  NimbaraFsTest() : mFs(boost::make_shared<NimbaraFs>(Connect(), kContainer)) {}

  std::set<std::string> Listed(const std::string& path) {
    std::vector<FileStat> entries;
    mFs->ListDirectory(FsStoragePath(path), entries);
    std::set<std::string> names;
    for (const FileStat& entry : entries) {
      names.insert(entry.mPath.GetText() + (entry.mIsDirectory ? " (dir)" : ""));
    }
    return names;
  }
  void PutMarker(const std::string& name) { mStore.PutObject(kContainer, name, "", NimbaraFs::kDirectoryContentType); }
  // An encrypted item of the plaintext under the key.
  static std::string Sealed(const std::string& plaintext, const MasterKey& key) {
    MemoryBuffer source(plaintext.data(), plaintext.size(), true, MemoryBuffer::kDefaultMaxCapacity, true);
    MemoryBuffer item(512, MemoryBuffer::kDefaultMaxCapacity, true);
    crypto::Encrypt(source, plaintext.size(), 0, key.Get().Get(), item, true);
    return item.ToString(item.GetLockedSize(), 0);
  }
  std::string ReadText(const std::string& path) {
    std::string text;
    mFs->ReadAll(FsStoragePath(path), text);
    return text;
  }

  boost::shared_ptr<NimbaraFs> mFs;
};

TEST_F(NimbaraFsTest, PathsNameObjectsAndTheStoreAnswersForItsSizes) {
  const struct {
    std::string path;
    std::string object;
  } rows[] = {{"/a/b", "a/b"}, {"a/b", "a/b"}, {"///x", "x"}, {"/", ""}, {"", ""}, {"/d/", "d/"}, {"/a\\b", "a\\b"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(mFs->GetObjectName(FsStoragePath(row.path)), row.object);
  }
  const Path back = mFs->GetPathFromObjectName("a/b");
  EXPECT_EQ(back.GetText(), "/a/b");
  EXPECT_EQ(back.GetStyle(), PathStyle::Storage);
  EXPECT_EQ(mFs->GetWorkingDirectory().GetText(), "/");
  EXPECT_EQ(mFs->GetPathStyle(), PathStyle::Storage);
  EXPECT_EQ(mFs->GetObjectPath(FsStoragePath("/BACKUPS/a b")), "/v1/AUTH_test/vault/BACKUPS/a%20b");
  EXPECT_EQ(mFs->GetFileSystemLabel(), "NimbaraFs");
  EXPECT_EQ(mFs->GetCapabilities(), 0x1100u);
  EXPECT_TRUE(mStore.Requests().empty());

  FileSystemStat sizes;
  mFs->StatFs(FsStoragePath("/"), sizes);
  EXPECT_EQ(sizes.mUsedSize, 0u);
  EXPECT_EQ(sizes.mTotalSize, 500000000000u);
  mStore.PutObject(kContainer, "o", "12345");
  mFs->StatFs(FsStoragePath("/"), sizes);
  EXPECT_EQ(sizes.mUsedSize, 5u);
  EXPECT_EQ(sizes.mTotalSize, 500000000005u);
}

TEST_F(NimbaraFsTest, StatReportsWhatTheStoreKeeps) {
  FileStat root;
  ASSERT_TRUE(mFs->Stat(FsStoragePath("/"), root));
  EXPECT_TRUE(root.mIsDirectory);
  EXPECT_TRUE(mFs->IsDir(FsStoragePath("/")));
  EXPECT_TRUE(mStore.Requests().empty());

  mStore.PutObject(kContainer, "d/sealed", "ciphertext", "application/octet-stream",
                   {{"X-Object-Meta-Encrypted", "Y"}});
  mStore.PutObject(kContainer, "d/other", "text", "application/octet-stream", {{"X-Object-Meta-Encrypted", "y"}});
  PutMarker("d");
  FileStat stat;
  ASSERT_TRUE(mFs->Stat(FsStoragePath("/d/sealed"), stat));
  EXPECT_EQ(stat.mPath.GetText(), "/d/sealed");
  EXPECT_EQ(stat.mSize, 10u);
  EXPECT_EQ(stat.mMd5, Md5Hex("ciphertext"));
  EXPECT_TRUE(stat.mIsEncrypted);
  EXPECT_FALSE(stat.mIsDirectory);
  EXPECT_EQ(stat.mAttributeMask, mFs->GetAttributeMask());
  ASSERT_TRUE(mFs->Stat(FsStoragePath("d/other"), stat));
  EXPECT_FALSE(stat.mIsEncrypted);  // exactly "Y"
  // Header names in any letter case (a proxy or another server may send them in lower case).
  for (const char* name : {"x-object-meta-encrypted", "X-OBJECT-META-ENCRYPTED", "X-Object-Meta-encrypted"}) {
    SCOPED_TRACE(name);
    mStore.PutObject(kContainer, "d/spelled", "ciphertext", "application/octet-stream", {{name, "Y"}});
    ASSERT_TRUE(mFs->Stat(FsStoragePath("/d/spelled"), stat));
    EXPECT_TRUE(stat.mIsEncrypted);
  }
  ASSERT_TRUE(mFs->Stat(FsStoragePath("/d"), stat));
  EXPECT_TRUE(stat.mIsDirectory);
  EXPECT_EQ(stat.mMimeType, "application/x-directory");

  FileStat untouched;
  untouched.mSize = 77;
  EXPECT_FALSE(mFs->Stat(FsStoragePath("/missing"), untouched));
  EXPECT_EQ(untouched.mSize, 77u);
  EXPECT_EQ(mFs->GetFileSize(FsStoragePath("/missing")), 0u);
  // The store's MD5, without downloading the object.
  mStore.ClearRequests();
  EXPECT_EQ(mFs->GetMd5Attr(FsStoragePath("/d/other"), false), Md5Hex("text"));
  EXPECT_TRUE(Sent("GET").empty());
}

TEST_F(NimbaraFsTest, AListingHoldsTheWholeSubtree) {
  PutMarker("A");
  PutMarker("A/B");
  mStore.PutObject(kContainer, "A/x", "1");
  mStore.PutObject(kContainer, "A/B/y", "22");
  mStore.PutObject(kContainer, "A/e", "sealed", "application/octet-stream", {{"X-Object-Meta-Encrypted", "Y"}});
  mStore.PutObject(kContainer, "Ax", "sibling");
  mStore.SetPageCap(2);

  const std::set<std::string> subtree{"/A/B (dir)", "/A/B/y", "/A/e", "/A/x"};
  EXPECT_EQ(Listed("/A"), subtree);
  EXPECT_EQ(Listed("/A/"), subtree);
  EXPECT_EQ(mFs->GetNumItemsInDirectory(FsStoragePath("/A")), 4u);
  EXPECT_EQ(Listed("/").size(), 6u);
  std::vector<FileStat> entries;
  mFs->ListDirectory(FsStoragePath("/A"), entries);
  for (const FileStat& entry : entries) {
    EXPECT_FALSE(entry.mIsEncrypted);  // listings carry no metadata
  }
  FileStat sealed;
  ASSERT_TRUE(mFs->Stat(FsStoragePath("/A/e"), sealed));
  EXPECT_TRUE(sealed.mIsEncrypted);

  // An empty listing of something that is no directory is an error; of an empty directory it is none.
  PutMarker("empty");
  EXPECT_TRUE(Listed("/empty").empty());
  test::ExpectError([&] { Listed("/nowhere"); }, ExCode::NoSuchDirectory);
  test::ExpectError([&] { Listed("/A/x"); }, ExCode::NotADirectory);
  EXPECT_EQ(mFs->GetNumItemsInDirectory(FsStoragePath("/nowhere")), 0u);
}

TEST_F(NimbaraFsTest, MakeDirWritesAMarkerForEveryMissingLevel) {
  mFs->MakeDir(FsStoragePath("/a/b/c"));
  for (const char* name : {"a", "a/b", "a/b/c"}) {
    const auto marker = mStore.GetObject(kContainer, name);
    ASSERT_TRUE(marker.has_value()) << name;
    EXPECT_EQ(marker->contentType, "application/directory");
    EXPECT_TRUE(marker->data.empty());
  }
  // An ordinary object of a level's name stands for it and stays as it is.
  mStore.PutObject(kContainer, "f", "content");
  mFs->MakeDir(FsStoragePath("/f/g/h"));
  EXPECT_EQ(mStore.GetObject(kContainer, "f")->data, "content");
  EXPECT_TRUE(mStore.GetObject(kContainer, "f/g/h").has_value());
  // Backslashes separate levels too.
  mFs->MakeDir(FsStoragePath("\\p\\q"));
  EXPECT_TRUE(mStore.GetObject(kContainer, "p").has_value());
  EXPECT_TRUE(mStore.GetObject(kContainer, "p/q").has_value());
  mFs->MakeDirs(FsStoragePath("/a/b/c/d"));
  EXPECT_TRUE(mStore.GetObject(kContainer, "a/b/c/d").has_value());

  // A store that accepts the marker but never shows it.
  mStore.SetScript([](const StoreRequest& request) -> std::optional<StoreReply> {
    if (request.method == "HEAD") {
      StoreReply reply;
      reply.status = 404;
      return reply;
    }
    return std::nullopt;
  });
  test::ExpectError([&] { mFs->MakeDir(FsStoragePath("/z")); }, ExCode::OutputFailed,
                    "could not make directory on cloud");
}

// The folders of a first backup into an empty container: each missing level is looked for and made once, not walked
// again from the top for every level below it.
TEST_F(NimbaraFsTest, MakeDirsAsksForEachLevelOnce) {
  mStore.ClearRequests();
  mFs->MakeDirs(FsStoragePath("/m/n/o/p"));
  for (const char* name : {"m", "m/n", "m/n/o", "m/n/o/p"}) {
    EXPECT_TRUE(mStore.GetObject(kContainer, name).has_value()) << name;
  }
  std::map<std::string, int> asked;
  for (const StoreRequest& request : mStore.Requests()) {
    ++asked[request.method + " " + request.path.substr(request.path.find("/m"))];
  }
  for (const char* name : {"/m", "/m/n", "/m/n/o", "/m/n/o/p"}) {
    EXPECT_EQ(asked[std::string("PUT ") + name], 1) << name;
    EXPECT_LE(asked[std::string("HEAD ") + name], 2) << name;  // not there yet; made
  }
}

TEST_F(NimbaraFsTest, ChangesOfMissingObjectsAndOfDirectories) {
  mFs->Delete(FsStoragePath("/missing"));  // no error

  mStore.ClearRequests();
  test::ExpectError([&] { mFs->Rename(FsStoragePath("/missing"), FsStoragePath("/elsewhere")); }, ExCode::FileNotFound);
  test::ExpectError([&] { mFs->Copy(FsStoragePath("/missing"), FsStoragePath("/elsewhere")); }, ExCode::FileNotFound);
  EXPECT_TRUE(Sent("DELETE").empty());
  EXPECT_TRUE(mStore.ObjectNames(kContainer).empty());

  mStore.PutObject(kContainer, "key", "secret");
  mFs->Rename(FsStoragePath("/key"), FsStoragePath("key"));  // onto itself: nothing is lost
  EXPECT_EQ(mStore.GetObject(kContainer, "key")->data, "secret");
  mFs->Copy(FsStoragePath("/key"), FsStoragePath("/copy"));
  mFs->Rename(FsStoragePath("/key"), FsStoragePath("/key.bak"));
  EXPECT_EQ(mStore.ObjectNames(kContainer), (std::vector<std::string>{"copy", "key.bak"}));

  // A directory's rename moves its marker; what lies below keeps its names.
  PutMarker("dir");
  mStore.PutObject(kContainer, "dir/f", "f");
  mFs->Rename(FsStoragePath("/dir"), FsStoragePath("/moved"));
  EXPECT_EQ(mStore.ObjectNames(kContainer), (std::vector<std::string>{"copy", "dir/f", "key.bak", "moved"}));

  // RemoveDir: the marker alone, or the whole subtree first.
  PutMarker("t");
  PutMarker("t/u");
  mStore.PutObject(kContainer, "t/u/v", "v");
  mStore.PutObject(kContainer, "t/w", "w");
  mFs->RemoveDir(FsStoragePath("/t"), false);
  EXPECT_FALSE(mStore.GetObject(kContainer, "t").has_value());
  EXPECT_TRUE(mStore.GetObject(kContainer, "t/w").has_value());
  mFs->RemoveDir(FsStoragePath("/t"), true);
  EXPECT_EQ(mStore.ObjectNames(kContainer), (std::vector<std::string>{"copy", "dir/f", "key.bak", "moved"}));
  mFs->RemoveDir(FsStoragePath("/missing"), true);
  // The root: everything, but never the container.
  mFs->RemoveDir(FsStoragePath("/"), true);
  EXPECT_TRUE(mStore.ObjectNames(kContainer).empty());
  EXPECT_TRUE(Connect()->ContainerExists(kContainer));
}

TEST_F(NimbaraFsTest, IsDirRemembersWhatItFoundUntilItIsRemoved) {
  mStore.PutObject(kContainer, "plain", "an ordinary object stands for a folder");
  PutMarker("folder");
  const auto heads = [this] { return Sent("HEAD").size(); };
  for (const char* name : {"/plain", "/folder"}) {
    SCOPED_TRACE(name);
    mStore.ClearRequests();
    EXPECT_TRUE(mFs->IsDir(FsStoragePath(name)));
    EXPECT_TRUE(mFs->IsDir(FsStoragePath(name)));
    EXPECT_EQ(heads(), 1u);
  }
  mStore.ClearRequests();
  EXPECT_FALSE(mFs->IsDir(FsStoragePath("/missing")));
  EXPECT_FALSE(mFs->IsDir(FsStoragePath("/missing")));
  EXPECT_EQ(heads(), 2u);

  // After a deletion, a rename or a removal the store is asked again.
  mFs->Delete(FsStoragePath("/plain"));
  mFs->Rename(FsStoragePath("/folder"), FsStoragePath("/renamed"));
  mStore.ClearRequests();
  EXPECT_FALSE(mFs->IsDir(FsStoragePath("/plain")));
  EXPECT_FALSE(mFs->IsDir(FsStoragePath("/folder")));
  EXPECT_EQ(heads(), 2u);
  EXPECT_TRUE(mFs->IsDir(FsStoragePath("/renamed")));
  mFs->RemoveDir(FsStoragePath("/renamed"), false);
  mStore.ClearRequests();
  EXPECT_FALSE(mFs->IsDir(FsStoragePath("/renamed")));
  EXPECT_EQ(heads(), 1u);
}

TEST_F(NimbaraFsTest, EncryptedObjectsCarryTheMarkerAndReadBackDecrypted) {
  const MasterKey key(true);
  const std::string plaintext = test::PatternBytes(70000);
  const std::string item = Sealed(plaintext, key);

  // Without a valid master key nothing is uploaded.
  ByteSource first(item);
  const Exception noKey = Thrown([&] { mFs->WriteAll(FsStoragePath("/db/archive"), first.Stream(), true); });
  EXPECT_EQ(noKey.GetOriginatingErrorCode(), ExCode::AssertFailed);
  EXPECT_EQ(noKey.GetOriginatingDescription(), "mMasterKey.IsValid()");
  EXPECT_EQ(noKey.GetErrorCode(), ExCode::Rethrown);
  EXPECT_FALSE(mStore.GetObject(kContainer, "db/archive").has_value());

  mFs->SetMasterKey(key);
  ByteSource source(item);
  mFs->WriteAll(FsStoragePath("/db/archive"), source.Stream(), true);
  const auto stored = mStore.GetObject(kContainer, "db/archive");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->data == item);  // the bytes as given
  EXPECT_EQ(stored->metadata.at("X-Object-Meta-Encrypted"), "Y");
  EXPECT_EQ(mStore.GetObject(kContainer, "db")->contentType, "application/directory");
  EXPECT_TRUE(ReadText("/db/archive") == plaintext);

  // The MD5 is the stored bytes'; one the store reports otherwise fails before any download.
  test::TextSinkLike checked;
  mFs->ReadAll(FsStoragePath("/db/archive"), checked.Stream(), Md5Hex(item));
  EXPECT_TRUE(checked.Bytes() == plaintext);
  mStore.ClearRequests();
  test::TextSinkLike refused;
  test::ExpectError([&] { mFs->ReadAll(FsStoragePath("/db/archive"), refused.Stream(), Md5Hex(plaintext)); },
                    ExCode::IntegrityCheck);
  EXPECT_TRUE(Sent("GET").empty());

  // Damaged bytes, and an answer that ends before the size the store reported.
  std::string damaged = item;
  damaged[damaged.size() / 2] ^= 0x01;
  mStore.PutObject(kContainer, "db/damaged", damaged, "application/octet-stream", {{"X-Object-Meta-Encrypted", "Y"}});
  EXPECT_EQ(Thrown([&] { ReadText("/db/damaged"); }).GetOriginatingErrorCode(), ExCode::IntegrityCheck);
  mStore.SetScript([&item](const StoreRequest& request) -> std::optional<StoreReply> {
    if (request.method != "GET") {
      return std::nullopt;
    }
    StoreReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.body = item.substr(0, item.size() - 100);
    return reply;
  });
  const Exception early = Thrown([&] { ReadText("/db/archive"); });
  EXPECT_EQ(early.GetOriginatingErrorCode(), ExCode::IntegrityCheck);
  EXPECT_EQ(early.GetOriginatingDescription().rfind("Encrypted object ended early", 0), 0u);
  mStore.SetScript(nullptr);

  // A file system without the key cannot read it.
  auto keyless = boost::make_shared<NimbaraFs>(Connect(), kContainer);
  test::LogCapture log;
  const Exception missingKey = Thrown([&] {
    std::string text;
    keyless->ReadAll(FsStoragePath("/db/archive"), text);
  });
  EXPECT_EQ(missingKey.GetOriginatingErrorCode(), ExCode::MissingKey);
  EXPECT_EQ(missingKey.GetOriginatingDescription(), "Missing decryption key");
  EXPECT_EQ(missingKey.GetErrorCode(), ExCode::Rethrown);
  const auto errors = log.Messages("ERROR");
  EXPECT_NE(std::find(errors.begin(), errors.end(), "master key is not vaild"), errors.end());

  // Written again plain, it reads back plain.
  mFs->WriteAll(FsStoragePath("/db/archive"), std::string("plain now"));
  EXPECT_EQ(ReadText("/db/archive"), "plain now");
  EXPECT_EQ(mStore.GetObject(kContainer, "db/archive")->metadata.count("X-Object-Meta-Encrypted"), 0u);
}

TEST_F(NimbaraFsTest, WholeObjectsWithAnMd5AndMissingOnes) {
  // With an MD5: no parent folders, no metadata, and the store checks the body.
  ByteSource bundle("bundle bytes");
  mFs->WriteAll(FsStoragePath("/BACKUPS/v2.0/vault/BUNDLES/0000000042"), bundle.Stream(), Md5Hex("bundle bytes"));
  EXPECT_EQ(mStore.ObjectNames(kContainer), std::vector<std::string>{"BACKUPS/v2.0/vault/BUNDLES/0000000042"});
  EXPECT_TRUE(Sent("HEAD").empty());
  ByteSource wrong("bundle bytes");
  const Exception refused =
      Thrown([&] { mFs->WriteAll(FsStoragePath("/BACKUPS/other"), wrong.Stream(), Md5Hex("other bytes")); });
  EXPECT_EQ(refused.GetOriginatingErrorCode(), ExCode::IntegrityCheck);
  EXPECT_EQ(refused.GetErrorCode(), ExCode::Rethrown);

  // Without one, every missing parent level gets its marker.
  mFs->WriteAll(FsStoragePath("/x/y/z.txt"), std::string("z"));
  EXPECT_EQ(mStore.GetObject(kContainer, "x/y")->contentType, "application/directory");
  EXPECT_EQ(ReadText("x/y/z.txt"), "z");

  // Created only where no object of that name exists; the parent folder first.
  ByteSource key("[key]");
  EXPECT_TRUE(mFs->CreateNew(FsStoragePath("/0.keys/key"), key.Stream()));
  ByteSource other("[other]");
  EXPECT_FALSE(mFs->CreateNew(FsStoragePath("/0.keys/key"), other.Stream()));
  EXPECT_EQ(ReadText("/0.keys/key"), "[key]");
  EXPECT_EQ(mStore.GetObject(kContainer, "0.keys")->contentType, "application/directory");
  EXPECT_EQ(Sent("PUT").back().Header("If-None-Match"), "*");

  test::LogCapture log;
  test::ExpectError([&] { ReadText("/nothing"); }, ExCode::FileNotFound, "/nothing");
  const auto errors = log.Messages("ERROR");
  EXPECT_NE(std::find(errors.begin(), errors.end(), "could not stat: /nothing"), errors.end());
  // A marker reads as nothing.
  EXPECT_EQ(ReadText("/x/y"), "");
}

// A whole object is read as a transfer of the size the store reported for it, whose time limit grows with that size:
// an object that arrives slowly but steadily is read whole in one attempt. The client's limits are shortened to a
// floor of 1 s and 500 bytes a second: the object's 2.5 s are past the floor and within the 7 s (and more) of its
// size.
TEST_F(NimbaraFsTest, AWholeObjectArrivingSlowlyHasTheTimeOfItsSize) {
  const MasterKey key(true);
  mFs->SetMasterKey(key);
  const std::string plaintext = test::PatternBytes(3000);
  const std::string sealed = Sealed(plaintext, key);
  mStore.PutObject(kContainer, "BUNDLES/plain", plaintext);
  mStore.PutObject(kContainer, "BUNDLES/sealed", sealed, "application/octet-stream",
                   {{"X-Object-Meta-Encrypted", "Y"}});
  mClient.Get().SetTimeLimits(1, 500);
  const struct {
    const char* path;
    std::size_t stored;
  } rows[] = {{"/BUNDLES/plain", plaintext.size()}, {"/BUNDLES/sealed", sealed.size()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    mStore.SetBodyPace(row.stored / 25 + 1);
    mStore.ClearRequests();
    test::TextSinkLike sink;
    try {
      mFs->ReadAll(FsStoragePath(row.path), sink.Stream());
    } catch (const Exception& e) {
      ADD_FAILURE() << e.GetFullDescription();
    }
    EXPECT_TRUE(sink.Bytes() == plaintext) << sink.Bytes().size() << " bytes";
    EXPECT_EQ(Sent("GET").size(), 1u);
  }
  EXPECT_EQ(mClient.Waits(), 0u);
}

TEST_F(NimbaraFsTest, ReferencesOpenCloseAndStreamThroughTheStore) {
  // Opening to write makes the parent folder; closing without a write leaves an empty object.
  AbstractFileRefPtr written = mFs->Open(FsStoragePath("/d/new"), AccessMode::Write);
  EXPECT_TRUE(written->IsOpen());
  EXPECT_TRUE(mStore.GetObject(kContainer, "d").has_value());
  EXPECT_FALSE(mStore.GetObject(kContainer, "d/new").has_value());
  mFs->Close(written);
  EXPECT_EQ(mStore.GetObject(kContainer, "d/new")->data, "");

  // Opened to read and write and closed without a write, an object keeps what it holds.
  mStore.PutObject(kContainer, "kept", "kept content");
  mFs->Close(mFs->Open(FsStoragePath("/kept"), AccessMode::ReadWrite));
  EXPECT_EQ(mStore.GetObject(kContainer, "kept")->data, "kept content");
  mFs->Close(mFs->Open(FsStoragePath("/created"), AccessMode::ReadWrite));
  EXPECT_EQ(mStore.GetObject(kContainer, "created")->data, "");

  // Opening to read, and making a reference, send nothing; neither is an error for a missing object.
  mStore.ClearRequests();
  AbstractFileRefPtr reading = mFs->Open(FsStoragePath("/absent"), AccessMode::Read);
  mFs->Close(reading);
  AbstractFileRefPtr made = mFs->CreateFileRef(FsStoragePath("/kept"), AccessMode::Write);
  EXPECT_FALSE(made->IsOpen());
  mFs->Close(made);
  EXPECT_TRUE(mStore.Requests().empty());
  EXPECT_EQ(mStore.GetObject(kContainer, "kept")->data, "kept content");

  // Writes from the position join what the store holds; reads take ranges from the position.
  AbstractFileRefPtr ref = mFs->Open(FsStoragePath("/joined"), AccessMode::Write);
  mFs->Write(ref, std::string("hello "), AbstractFs::kCurrentPosition);
  mFs->Write(ref, std::string("world"), AbstractFs::kCurrentPosition);
  mFs->Write(ref, std::string("W"), 6);
  mFs->Close(ref);
  EXPECT_EQ(mStore.GetObject(kContainer, "joined")->data, "hello W");
  EXPECT_EQ(Thrown([&] { mFs->Write(ref, std::string("x"), 100); }).GetOriginatingErrorCode(), ExCode::StreamPosition);

  AbstractFileRefPtr reader = mFs->Open(FsStoragePath("/joined"), AccessMode::Read);
  test::TextSinkLike sink;
  mStore.ClearRequests();
  EXPECT_EQ(mFs->Read(reader, sink.Stream(), 0, AbstractFs::kCurrentPosition), 0u);
  EXPECT_TRUE(mStore.Requests().empty());
  EXPECT_EQ(mFs->Read(reader, sink.Stream(), 5, AbstractFs::kCurrentPosition), 5u);
  EXPECT_EQ(mFs->Read(reader, sink.Stream(), 5, AbstractFs::kCurrentPosition), 2u);
  EXPECT_EQ(mFs->Read(reader, sink.Stream(), 5, AbstractFs::kCurrentPosition), 0u);
  EXPECT_EQ(sink.Bytes(), "hello W");
  EXPECT_EQ(mFs->GetFileSize(reader), 7u);
}

TEST_F(NimbaraFsTest, WhatAnObjectStoreDoesNotHave) {
  const Path p = FsStoragePath("/p");
  const std::vector<std::function<void()>> unsupported = {
      [&] { mFs->CreateLocalHardLink(p, p); },
      [&] { mFs->CreateSymlink(p, p, false); },
      [&] { mFs->CreateJunction(p, p); },
      [&] { mFs->GetLinkTarget(p); },
      [&] { mFs->WriteAll(*mFs, p, FsStoragePath("/q")); },
      [&] {
        Path path = p;
        mFs->ConvertInvalidCharacters(path);
      },
      [&] {
        std::string name = "n";
        mFs->ConvertInvalidCharacters(name);
      },
      [&] { mFs->BeginTransaction(); },
      [&] { mFs->SetAttributes(p, BasicFileAttributes()); },
  };
  for (std::size_t i = 0; i < unsupported.size(); ++i) {
    SCOPED_TRACE(i);
    test::ExpectError(unsupported[i], ExCode::NotSupported);
  }
  EXPECT_FALSE(mFs->IsSymlink(p));
  EXPECT_TRUE(mFs->ListExtendedAttributes(p).empty());
  mFs->SetExtendedAttributes(p, "n", "v");
  EXPECT_EQ(mFs->GetExtendedAttributes(p, "n"), "");
  EXPECT_FALSE(mFs->ExistsExtendedAttribute(p, "n"));
  mFs->RemoveExtendedAttributes(p, "n");
  EXPECT_TRUE(mFs->IsValidName("any name: \\ / *"));
  mFs->SetAttributes(p, FileStat(), 0xFFFF);
  mFs->Flush(mFs->CreateFileRef(p, AccessMode::Read));
  EXPECT_TRUE(mStore.Requests().empty());
}

}  // namespace
}  // namespace zel
