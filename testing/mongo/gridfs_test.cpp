// GridFS buckets through the driver's bucket API: upload in chunks, find the
// newest revision of a name, download it.

#include <gtest/gtest.h>

#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"

namespace testkit::mongo {
namespace {

using namespace testkit::mongo::testing;

struct BucketDelete {
  void operator()(mongoc_gridfs_bucket_t* b) const { mongoc_gridfs_bucket_destroy(b); }
};
using BucketPtr = std::unique_ptr<mongoc_gridfs_bucket_t, BucketDelete>;

struct GridfsStreamDelete {
  void operator()(mongoc_stream_t* s) const { mongoc_stream_destroy(s); }
};
using GridfsStreamPtr = std::unique_ptr<mongoc_stream_t, GridfsStreamDelete>;

class MongoGridfs : public ::testing::Test {
 protected:
  // Chunks of 1000 bytes let payloads of a few kilobytes span several chunks.
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    client_ = client(server_.uri());
    mongoc_database_t* db = mongoc_client_get_database(client_.get(), "halvo");
    BsonPtr opts = json(R"({"bucketName": "OLT-FIRMWARE", "chunkSizeBytes": 1000})");
    bson_error_t err;
    bucket_.reset(mongoc_gridfs_bucket_new(db, opts.get(), nullptr, &err));
    // Released before the assertion, so that a failed bucket creation does not leak the handle.
    mongoc_database_destroy(db);
    ASSERT_TRUE(bucket_) << err.message;
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void upload(const char* name, const std::string& data) {
    bson_error_t err;
    GridfsStreamPtr up(mongoc_gridfs_bucket_open_upload_stream(bucket_.get(), name, nullptr, nullptr, &err));
    ASSERT_TRUE(up) << err.message;
    ASSERT_EQ(mongoc_stream_write(up.get(), const_cast<char*>(data.data()), data.size(), 0),
              static_cast<ssize_t>(data.size()));
    // Closing writes the last, partly filled chunk and the files document, so the upload is
    // complete, and its errors known, only after this call.
    ASSERT_EQ(mongoc_stream_close(up.get()), 0);
    ASSERT_FALSE(mongoc_gridfs_bucket_stream_error(up.get(), &err)) << err.message;
  }

  // The newest revision of the name, read back whole; "missing" when none.
  std::string download_newest(const char* name) {
    // The name is pasted into JSON unescaped, so it must not contain quotes or backslashes.
    BsonPtr filter = json(std::string(R"({"filename": ")") + name + "\"}");
    BsonPtr opts = json(R"({"sort": {"uploadDate": -1}, "limit": 1})");
    mongoc_cursor_t* cur = mongoc_gridfs_bucket_find(bucket_.get(), filter.get(), opts.get());
    const bson_t* file;
    bson_value_t id{};
    bool found = mongoc_cursor_next(cur, &file);
    if (found) {
      bson_iter_t it;
      EXPECT_TRUE(bson_iter_init_find(&it, file, "_id"));
      // The iterator points into file, which belongs to the cursor. The id is copied because it is
      // needed after the cursor is destroyed.
      bson_value_copy(bson_iter_value(&it), &id);
    }
    mongoc_cursor_destroy(cur);
    if (!found) return "missing";
    bson_error_t err;
    GridfsStreamPtr down(mongoc_gridfs_bucket_open_download_stream(bucket_.get(), &id, &err));
    // Freed before the stream is checked, so both outcomes release it.
    bson_value_destroy(&id);
    if (!down) {
      ADD_FAILURE() << err.message;
      return "";
    }
    std::string out;
    // 700 does not divide the chunk size of 1000, so reads cross chunk borders: the second one
    // covers bytes 700 to 1399.
    char buf[700];
    ssize_t n;
    while ((n = mongoc_stream_read(down.get(), buf, sizeof buf, 1, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    // The loop ends on zero and on a negative count alike; the stream error tells a finished file
    // from a failed read.
    EXPECT_FALSE(mongoc_gridfs_bucket_stream_error(down.get(), &err)) << err.message;
    return out;
  }

  // Members are destroyed in reverse order: the bucket before the client it came from, and both
  // while the server still exists.
  TestServer server_;
  ClientPtr client_;
  BucketPtr bucket_;
};

// The bytes repeat every 251 positions, which does not divide 1000, so neighbouring chunks start
// at different points of the cycle and a swapped or repeated chunk would change the result.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>(seed + k % 251);
  return s;
}

TEST_F(MongoGridfs, AFileUploadedTwiceDownloadsAsItsNewestRevision) {
  // The lengths leave a last chunk of 500 bytes and one of 999, a single byte short of full. The
  // '\0' seed puts zero bytes into the data, which would expose any handling as a C string.
  const std::string first = pattern(4500, 'a'), second = pattern(2999, '\0');
  upload("R5.1.0.img", first);
  upload("other.img", pattern(10, 'x'));
  upload("R5.1.0.img", second);
  EXPECT_EQ(download_newest("R5.1.0.img"), second);
  EXPECT_EQ(download_newest("other.img"), pattern(10, 'x'));
  EXPECT_EQ(download_newest("absent.img"), "missing");
  auto chunks = collection(client_.get(), "halvo", "OLT-FIRMWARE.chunks");
  // 5 chunks of the first revision, 1 of the other file, 3 of the second.
  EXPECT_EQ(find_all(chunks.get(), "{}").size(), 9u);
  // The bucket's indexes were created as the driver asks for them.
  auto files = collection(client_.get(), "halvo", "OLT-FIRMWARE.files");
  mongoc_cursor_t* ix = mongoc_collection_find_indexes_with_opts(files.get(), nullptr);
  std::vector<std::string> names;
  const bson_t* spec;
  while (mongoc_cursor_next(ix, &spec)) {
    bson_iter_t it;
    // The name is copied at once, since spec is valid only until the cursor moves on.
    if (bson_iter_init_find(&it, spec, "name")) names.push_back(bson_iter_utf8(&it, nullptr));
  }
  mongoc_cursor_destroy(ix);
  EXPECT_EQ(names, (std::vector<std::string>{"_id_", "filename_1_uploadDate_1"}));
}

TEST_F(MongoGridfs, AMissingChunkIsReportedOnDownload) {
  // 2500 bytes make chunks 0, 1 and 2; deleting number 1 leaves a hole with data on both sides.
  upload("broken.img", pattern(2500, 'q'));
  auto chunks = collection(client_.get(), "halvo", "OLT-FIRMWARE.chunks");
  BsonPtr which = json(R"({"n": 1})");
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_delete_one(chunks.get(), which.get(), nullptr, nullptr, &err)) << err.message;
  BsonPtr filter = json(R"({"filename": "broken.img"})");
  mongoc_cursor_t* cur = mongoc_gridfs_bucket_find(bucket_.get(), filter.get(), nullptr);
  const bson_t* file;
  ASSERT_TRUE(mongoc_cursor_next(cur, &file));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, file, "_id"));
  GridfsStreamPtr down(mongoc_gridfs_bucket_open_download_stream(bucket_.get(), bson_iter_value(&it), &err));
  // Destroyed only now, because the id passed to the open call above still pointed into the
  // cursor's document.
  mongoc_cursor_destroy(cur);
  ASSERT_TRUE(down) << err.message;
  char buf[4096];
  size_t total = 0;
  ssize_t n;
  while ((n = mongoc_stream_read(down.get(), buf, sizeof buf, 1, 0)) > 0) total += static_cast<size_t>(n);
  // The download may deliver some bytes before it reaches the hole, so the test asks only for
  // fewer than 2500 and for a stream error.
  EXPECT_LT(total, 2500u);
  EXPECT_TRUE(mongoc_gridfs_bucket_stream_error(down.get(), &err));
}

}  // namespace
}  // namespace testkit::mongo
