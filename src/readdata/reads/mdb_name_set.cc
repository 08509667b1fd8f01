#include "readdata/reads/mdb_name_set.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/error.h"
#include "base/message.h"
#include "readdata/reads/mdb_file_check.h"

namespace {

// The location line names the component, not this file, so the text stays
// the same wherever the code moves.
constexpr const char* kMdbSource = "src/readdata/ReadNameFilter";

// A failure names the call and LMDB's reason; what() is the short text.
[[noreturn]] void mdbFail(const std::string& mode, int line, const char* call, int rc) {
  throw ComponentError(mode == "r" ? ErrorKind::input : ErrorKind::output, "LMDB",
                       format_text("%s:%d: %s: %s", kMdbSource, line, call, mdb_strerror(rc)),
                       "mdb failed");
}

// LMDB refuses zero-length keys, yet an empty line of a name list is the
// empty name. It is kept under the one-byte key "\0": names arrive as
// NUL-terminated texts, so no other name can ever have that key.
MDB_val keyOf(const char* name) {
  static const char kEmptyNameKey[1] = {'\0'};
  MDB_val k;
  if (!name || !*name) {
    k.mv_data = const_cast<char*>(kEmptyNameKey);
    k.mv_size = 1;
  } else {
    k.mv_data = const_cast<char*>(name);
    k.mv_size = std::strlen(name);
  }
  return k;
}

}  // namespace

// Checks an LMDB call, reporting the call's own text on failure. A set
// whose reopen failed has no environment; LMDB would crash on it.
#define MDB_CHECK(call)                                    \
  do {                                                     \
    int rc_ = env ? (call) : EINVAL;                       \
    if (rc_ != MDB_SUCCESS) mdbFail(rw_mode, __LINE__, #call, rc_); \
  } while (0)

StringMdbSet::StringMdbSet(const std::string& fileName, const std::string& mode, uint64_t mapSize)
    : filename(fileName), rw_mode(mode), mapsize(mapSize) {
  open();
}

StringMdbSet::~StringMdbSet() { closeEnv(); }

void StringMdbSet::closeEnv() {
  if (!env) return;
  mdb_dbi_close(env, dbi);
  mdb_env_close(env);
  env = nullptr;
}

void StringMdbSet::open() {
  closeEnv();
  MDB_env* e = nullptr;
  int rc = mdb_env_create(&e);
  if (rc != MDB_SUCCESS) mdbFail(rw_mode, __LINE__, "mdb_env_create(&env)", rc);
  env = e;
  // A half-opened environment is closed again, so a failed open (also one
  // from the constructor, which then runs no destructor) leaks nothing.
  // The call texts below are printed on failure; keep their spelling.
  // clang-format off
  try {
    MDB_CHECK(mdb_env_set_maxreaders(env, 256+1));
    // Every writable mode takes the map size: a mode without it could never
    // grow its map and would retry a full insertion forever.
    if (rw_mode != "r") {
      size_t mapsize = this->mapsize;
      MDB_CHECK(mdb_env_set_mapsize(env, mapsize));
    }
    MDB_CHECK(mdb_env_set_maxdbs(env, 4));
    unsigned flag = rw_mode == "r" ? MDB_RDONLY : rw_mode == "w" ? MDB_WRITEMAP : 0;
    // LMDB trusts its file and crashes on a damaged one (already while
    // opening it); a name set handed in to be read is checked first.
    if (rw_mode == "r") {
      std::string why = checkMdbFile(filename);
      if (!why.empty()) {
        print_message("%s:%d: %s: damaged name set file: %s\n", kMdbSource, __LINE__,
                     filename.c_str(), why.c_str());
        throw std::runtime_error("mdb failed");
      }
    }
    MDB_CHECK(mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664));
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, (rw_mode == "r") ? MDB_RDONLY : 0, &txn));
    rc = mdb_dbi_open(txn, NULL, (rw_mode == "r") ? 0 : MDB_CREATE, &dbi);
    if (rc != MDB_SUCCESS) {
      mdb_txn_abort(txn);
      mdbFail(rw_mode, __LINE__, "mdb_dbi_open(txn, NULL, (rw_mode == \"r\") ? 0 : MDB_CREATE, &dbi)", rc);
    }
    MDB_CHECK(mdb_txn_commit(txn));
  } catch (...) {
    mdb_env_close(env);
    env = nullptr;
    throw;
  }
  // clang-format on
}

void StringMdbSet::growMap() {
  MDB_envinfo info;
  MDB_CHECK(mdb_env_info(env, &info));
  mapsize = static_cast<uint64_t>(info.me_mapsize) * 2;
  open();
}

bool StringMdbSet::contains(const char* name) {
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
  MDB_val key = keyOf(name);
  MDB_val got;
  // Keys LMDB cannot hold (over its key limit) are simply absent.
  int rc = mdb_get(txn, dbi, &key, &got);
  MDB_CHECK(mdb_txn_commit(txn));
  return rc == MDB_SUCCESS;
}

uint64_t StringMdbSet::size() {
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
  MDB_stat mst;
  int rc = mdb_stat(txn, dbi, &mst);
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    mdbFail(rw_mode, __LINE__, "mdb_stat(txn, dbi, &mst)", rc);
  }
  MDB_CHECK(mdb_txn_commit(txn));
  return mst.ms_entries;
}

bool StringMdbSet::insert(const char* name) {
  for (;;) {
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
    MDB_val key = keyOf(name);
    int rc = mdb_put(txn, dbi, &key, &value, MDB_NODUPDATA);
    if (rc != MDB_SUCCESS && rc != MDB_KEYEXIST) {
      mdb_txn_abort(txn);
      if (rc == MDB_MAP_FULL) {
        growMap();
        continue;
      }
      mdbFail(rw_mode, __LINE__, "mdb_put(txn, dbi, &key, &value, MDB_NODUPDATA)", rc);
    }
    rc = mdb_txn_commit(txn);
    if (rc == MDB_MAP_FULL) {
      growMap();
      continue;
    }
    if (rc != MDB_SUCCESS) mdbFail(rw_mode, __LINE__, "mdb_txn_commit(txn)", rc);
    return true;
  }
}

bool StringMdbSet::insertAll(const std::vector<std::string>& names) {
  for (;;) {
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
    bool full = false;
    for (const std::string& n : names) {
      // A name ends at its first NUL, as it does for insert().
      MDB_val key = keyOf(n.c_str());
      int rc = mdb_put(txn, dbi, &key, &value, MDB_NODUPDATA);
      if (rc == MDB_SUCCESS || rc == MDB_KEYEXIST) continue;
      mdb_txn_abort(txn);
      if (rc == MDB_MAP_FULL) {
        full = true;
        break;
      }
      mdbFail(rw_mode, __LINE__, "mdb_put(txn, dbi, &key, &value, MDB_NODUPDATA)", rc);
    }
    if (!full) {
      int rc = mdb_txn_commit(txn);
      if (rc == MDB_SUCCESS) return true;
      if (rc != MDB_MAP_FULL) mdbFail(rw_mode, __LINE__, "mdb_txn_commit(txn)", rc);
    }
    growMap();
  }
}
