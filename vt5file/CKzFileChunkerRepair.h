// The system calls the map repair makes about the folder of the file it
// repaired; tests replace them to play folders and file systems the test
// cannot set up. The file itself and the folder are synced through
// vt5_wrapper_detail::g_pfnSync (CKzFileMemoWrapper.h).
#pragma once

namespace vt5_repair_detail {
// Open of the folder to sync it (open(2) with O_RDONLY | O_DIRECTORY).
typedef int (*OpenFolderFn)(const char* path, int flags);
extern OpenFolderFn g_pfnOpenFolder;
// Sync of the file system a file is on (syncfs), for a folder that cannot
// be opened (write and search rights only): it takes the folder's entries
// with it.
typedef int (*SyncFsFn)(int fd);
extern SyncFsFn g_pfnSyncFs;
}  // namespace vt5_repair_detail
