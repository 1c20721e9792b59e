// The host's user directory, USER\NAME.DAT: one record per user number, the name filled up with
// ETX bytes and ended by CR LF. The door only reads it, and only the first 25 bytes of a name.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kit_errors.h"
#include "kit_state.h"
#include "kit_text.h"
#include "platform.h"
#include "user_names.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr int USER_NAME_LENGTH = 25;
constexpr char ETX = 0x03;
constexpr size_t PATH_SIZE = 256;

// Records of 32 bytes read at once by usernumber: the directory may hold thousands of users.
constexpr size_t RECORDS_PER_BLOCK = 256;

static_assert(USER_NAME_BUFFER == USER_NAME_LENGTH + 1);

void directory_path(char* path, size_t size) {
    snprintf(path, size, "%sUSER\\NAME.DAT", door.data_path);
}

} // namespace

namespace {

// A number's record offset: a negative number lands far past the end of any directory.
uint32_t name_offset(int16_t number) {
    return (uint32_t)(uint16_t)(number - 1) * (uint32_t)(door.name_length + 2);
}

// The name from the bytes of its field that were there (got of them, -1 when the read failed):
// up to the first ETX (or NUL), or "DELETED USER" when that leaves nothing; "UNKNOWN USER" (left
// there by the caller) and a failure when nothing was there to read.
Status take_name(int16_t number, const char* path, const char* field, int64_t got, int read_errno) {
    if (got < 0) {
        set_error(ERROR_READ_FAILED, "cannot read %s: %s", ShownPath(path).text,
                  plat_error_text(PLAT_OTHER_ERROR, read_errno));
        return ERROR_READ_FAILED;
    }
    if (got == 0) {
        set_error(ERROR_NO_SUCH_USER, "no user number %d in %s", (int)number, ShownPath(path).text);
        return ERROR_NO_SUCH_USER;
    }
    // A last record cut short by the end of the file gives the bytes that are there.
    memcpy(kit_state().user_name, field, (size_t)got);
    kit_state().user_name[got] = 0;
    char* etx = strchr(kit_state().user_name, ETX);
    if (etx) *etx = 0;
    if (kit_state().user_name[0] == 0)
        snprintf(kit_state().user_name, sizeof kit_state().user_name, "%s", "DELETED USER");
    return {};
}

} // namespace

Status username(int16_t number, const char** name) {
    UserDirectory dir;
    return username_in(dir, number, name);
}

namespace {

// The bytes of a block of records: whole records, the same for every name length.
size_t block_size() {
    size_t record = (size_t)door.name_length + 2;
    return sizeof(UserDirectory::block) / record * record;
}

// The directory's block at (a multiple of block_size) in dir.block: the bytes there (fewer at
// the end of the file), or -1 after a read error (its errno in *read_errno). A block read
// before in this hold is not read again: nothing writes while it lasts (deny-write). The read
// comes from the server on a shared mount.
int64_t read_block(UserDirectory& dir, int64_t at, int* read_errno) {
    *read_errno = 0;
    if (dir.block_at == at) return dir.block_got;
    errno = 0;
    int64_t got = plat_read_upto(dir.file.fd, at, dir.block, block_size());
    *read_errno = errno;
    dir.block_at = got < 0 ? -1 : at;
    dir.block_got = got;
    return got;
}

} // namespace

Status username_in(UserDirectory& dir, int16_t number, const char** name) {
    snprintf(kit_state().user_name, sizeof kit_state().user_name, "%s", "UNKNOWN USER");
    *name = kit_state().user_name;
    if (number == 0) {
        put_text("\ausername: called with zero usernumber\r\n");
        set_error(ERROR_NO_SUCH_USER, "user number 0 names nobody");
        return ERROR_NO_SUCH_USER;
    }
    char path[PATH_SIZE];
    directory_path(path, sizeof path);
    if (!dir.file.is_open()) {
        Status opened = nopen(path, O_RDONLY, &dir.file.fd);
        if (!opened) {
            put_format("\ausername: couldn't open %s\r\n", ShownPath(path).text);
            return opened;
        }
    }
    // The read alone tells a record past the end (nothing comes back): plat_open fetched the
    // size after the lock. The record's block is read whole, for the lookups after this one.
    int64_t offset = name_offset(number);
    int64_t at = offset / (int64_t)block_size() * (int64_t)block_size();
    int read_errno;
    int64_t got = read_block(dir, at, &read_errno);
    int64_t from = offset - at;
    int64_t there = got < 0 ? -1 : got > from ? got - from : 0;
    if (there > USER_NAME_LENGTH) there = USER_NAME_LENGTH;
    return take_name(number, path, there > 0 ? dir.block + from : dir.block, there, read_errno);
}

void read_user_names(const int16_t* numbers, int count, UserNames* names) {
    names->count = 0;
    names->opened = false;
    if (count > USER_NAMES_MOST) count = USER_NAMES_MOST;
    for (int i = 0; i < count; i++) {
        int16_t n = numbers[i];
        bool seen = n == 0;
        for (int k = 0; k < names->count && !seen; k++)
            seen = names->numbers[k] == n;
        if (seen) continue;
        // Kept in the order of their records, so that neighbours share a read.
        int at = names->count++;
        while (at > 0 && name_offset(names->numbers[at - 1]) > name_offset(n)) {
            names->numbers[at] = names->numbers[at - 1];
            at--;
        }
        names->numbers[at] = n;
    }
    if (names->count == 0) return;
    char path[PATH_SIZE];
    directory_path(path, sizeof path);
    PlatFile f(nopen_fd(path, O_RDONLY));
    if (!f.is_open()) return; // name_in says so for each name, as username would
    names->opened = true;
    char block[RECORDS_PER_BLOCK * 32];
    for (int first = 0; first < names->count;) {
        // The records from first on whose name fields all lie within one block.
        uint32_t start = name_offset(names->numbers[first]);
        int last = first;
        while (last + 1 < names->count &&
               name_offset(names->numbers[last + 1]) - start + USER_NAME_LENGTH <= sizeof block)
            last++;
        uint32_t span = name_offset(names->numbers[last]) - start + USER_NAME_LENGTH;
        errno = 0;
        int64_t got = plat_read_upto(f.fd, start, block, span);
        int read_errno = errno;
        for (int k = first; k <= last; k++) {
            uint32_t from = name_offset(names->numbers[k]) - start;
            int64_t there = got < 0 ? -1 : got > (int64_t)from ? got - (int64_t)from : 0;
            names->got[k] = (int8_t)(there < USER_NAME_LENGTH ? there : USER_NAME_LENGTH);
            names->read_errno[k] = read_errno;
            if (there > 0) memcpy(names->fields[k], block + from, (size_t)names->got[k]);
        }
        first = last + 1;
    }
    f.close();
}

const char* name_in(const UserNames& names, int16_t number) {
    int k = 0;
    while (k < names.count && names.numbers[k] != number)
        k++;
    if (number == 0 || k == names.count) return name_text(number);
    snprintf(kit_state().user_name, sizeof kit_state().user_name, "%s", "UNKNOWN USER");
    char path[PATH_SIZE];
    directory_path(path, sizeof path);
    if (!names.opened) {
        put_format("\ausername: couldn't open %s\r\n", ShownPath(path).text);
        return kit_state().user_name;
    }
    (void)take_name(number, path, names.fields[k], names.got[k], names.read_errno[k]);
    return kit_state().user_name;
}

const char* name_text(int16_t number) {
    const char* name = nullptr;
    (void)username(number, &name); // its messages told the caller
    return name;
}

Status usernumber(const char* name, int16_t* number) {
    UserDirectory dir;
    return usernumber_in(dir, name, number);
}

Status usernumber_in(UserDirectory& dir, const char* name, int16_t* found) {
    *found = 0;
    char path[PATH_SIZE];
    directory_path(path, sizeof path);
    if (!dir.file.is_open()) {
        Status opened = nopen(path, O_RDONLY, &dir.file.fd);
        if (!opened) {
            put_format("\ausernumber: couldn't open %s\r\n", ShownPath(path).text);
            return opened;
        }
    }
    size_t record = (size_t)door.name_length + 2;
    int64_t size = (int64_t)block_size();
    int16_t number = 0;
    for (int64_t at = 0;; at += size) {
        // Blocks of whole records: only the last is short, at the end of the file.
        int read_errno;
        int64_t got = read_block(dir, at, &read_errno);
        if (got < 0) {
            set_error(ERROR_READ_FAILED, "cannot read %s: %s", ShownPath(path).text,
                      plat_error_text(PLAT_OTHER_ERROR, read_errno));
            return ERROR_READ_FAILED;
        }
        size_t whole = (size_t)got / record;
        for (size_t i = 0; i < whole; i++) {
            number++;
            char text[USER_NAME_LENGTH + 1];
            snprintf(text, sizeof text, "%.*s", USER_NAME_LENGTH, dir.block + i * record);
            trim_field(text);
            if (plat_same_blind(text, name)) {
                *found = number;
                return {};
            }
        }
        if (got < size) {
            set_error(ERROR_NO_SUCH_USER, "no user named %.*s in %s", USER_NAME_LENGTH, name,
                      ShownPath(path).text);
            return ERROR_NO_SUCH_USER;
        }
    }
}

} // namespace dkit
