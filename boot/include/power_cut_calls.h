// The calls a scenario's power cut can fall on: the platform's file calls, counted in the image,
// and the loader's boot stage calls, counted by the runner apart from them so that the numbers of
// the image's calls stay those of the image alone.
#pragma once

namespace vm {

inline constexpr const char* kPlatformFileCalls[] = {
    "m2mb_fs_open",   "m2mb_fs_read",   "m2mb_fs_write", "m2mb_fs_close", "m2mb_fs_unlink",
    "m2mb_fs_remove", "m2mb_fs_rename", "m2mb_fs_stat",  "m2mb_fs_fsync", "m2mb_fs_fopen",
    "m2mb_fs_fwrite", "m2mb_fs_fread",  "m2mb_fs_fclose"};

inline constexpr const char* kStageCalls[] = {"stage_open",  "stage_read",  "stage_write",
                                              "stage_fsync", "stage_close", "stage_rename",
                                              "stage_unlink"};

}  // namespace vm
