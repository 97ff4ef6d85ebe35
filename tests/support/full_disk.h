// A full disk for SQLite: while it lives, the default VFS is a copy of the
// previous one whose files refuse every write with SQLITE_FULL while full()
// is set, as a disk without free space does. Connections opened before it
// keep the previous VFS, so install it before the database's first
// statement.
#pragma once

#include <sqlite3.h>

#include <atomic>

namespace tandril::testing {

class FullDisk {
 public:
  FullDisk() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;  // the base's methods read its pAppData, which is copied
    vfs_.zName = "tandril-full-disk";
    vfs_.pNext = nullptr;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = &FullDisk::open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FullDisk() {
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  static void set_full(bool full) { full_ = full; }

 private:
  // The wrapped file; the base VFS's own file follows it in the same block.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    File* w = reinterpret_cast<File*>(f);
    w->real = reinterpret_cast<sqlite3_file*>(w + 1);
    const int rc = base_->xOpen(base_, name, w->real, flags, out_flags);
    // SQLite closes a file whose methods are set, also after a failed open.
    w->base.pMethods = w->real->pMethods != nullptr ? &methods_ : nullptr;
    return rc;
  }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xRead(real(f), p, n, off);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    if (full_) return SQLITE_FULL;
    return real(f)->pMethods->xWrite(real(f), p, n, off);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
  }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
  }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
  }
  static int check_reserved(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
  }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device_characteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
  }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) {
    return real(f)->pMethods->xShmUnmap(real(f), remove);
  }
  // No memory-mapped reads: every page goes through read().
  static int fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    return SQLITE_OK;
  }
  static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline std::atomic<bool> full_{false};
  static constexpr sqlite3_io_methods methods_{
      3,
      &close,
      &read,
      &write,
      &truncate,
      &sync,
      &file_size,
      &lock,
      &unlock,
      &check_reserved,
      &file_control,
      &sector_size,
      &device_characteristics,
      &shm_map,
      &shm_lock,
      &shm_barrier,
      &shm_unmap,
      &fetch,
      &unfetch,
  };
};

// A test fixture `Base` whose tests run on the full-disk VFS: installed
// once for the suite, before the fixture's database opens its first
// connection, and left with free space after each test.
template <class Base>
class WithFullDisk : public Base {
 protected:
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    disk_ = new FullDisk();
  }
  static void TearDownTestSuite() {
    delete disk_;
    disk_ = nullptr;
    Base::TearDownTestSuite();
  }
  void TearDown() override {
    FullDisk::set_full(false);
    Base::TearDown();
  }

 private:
  static inline FullDisk* disk_ = nullptr;
};

}  // namespace tandril::testing
