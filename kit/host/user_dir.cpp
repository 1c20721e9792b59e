// The host's user directory, USER\NAME.DAT: one record per user number, the name filled up with
// ETX bytes and ended by CR LF. The door only reads it, and only the first 25 bytes of a name.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kit_errors.h"
#include "kit_text.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr int USER_NAME_LENGTH = 25;
constexpr char ETX = 0x03;
constexpr size_t PATH_SIZE = 256;

// Records of 32 bytes read at once by usernumber: the directory may hold thousands of users.
constexpr size_t RECORDS_PER_BLOCK = 256;

char name_buf[USER_NAME_LENGTH + 1];

void directory_path(char* path, size_t size) {
    snprintf(path, size, "%sUSER\\NAME.DAT", door.data_path);
}

} // namespace

char* username(int16_t number) {
    snprintf(name_buf, sizeof name_buf, "%s", "UNKNOWN USER");
    if (number == 0) {
        put_text("\ausername: called with zero usernumber\r\n");
        set_error(ERROR_NO_SUCH_USER, "user number 0 names nobody");
        return name_buf;
    }
    char path[PATH_SIZE];
    directory_path(path, sizeof path);
    PlatFile f(nopen(path, O_RDONLY));
    if (!f.is_open()) {
        put_format("\ausername: couldn't open %s\r\n", ShownPath(path).text);
        return name_buf; // nopen left the reason
    }
    // A negative number lands far past the end of any directory.
    uint32_t offset = (uint32_t)(uint16_t)(number - 1) * (uint32_t)(door.name_length + 2);
    int32_t size = plat_file_size(f.fd);
    if (size < 0) {
        set_error(ERROR_READ_FAILED, "cannot read %s: %s", ShownPath(path).text,
                  plat_error_text(PLAT_OTHER_ERROR, errno));
        return name_buf;
    }
    char field[USER_NAME_LENGTH];
    size_t got =
        (int64_t)offset > (int64_t)size ? 0 : plat_read_at(f.fd, offset, field, sizeof field);
    f.close();
    if (got == 0) {
        set_error(ERROR_NO_SUCH_USER, "no user number %d in %s", (int)number, ShownPath(path).text);
        return name_buf;
    }
    // A last record cut short by the end of the file gives the bytes that are there.
    memcpy(name_buf, field, got);
    name_buf[got] = 0;
    char* etx = strchr(name_buf, ETX);
    if (etx) *etx = 0;
    if (name_buf[0] == 0) snprintf(name_buf, sizeof name_buf, "%s", "DELETED USER");
    return name_buf;
}

int16_t usernumber(const char* name) {
    char path[PATH_SIZE];
    directory_path(path, sizeof path);
    PlatFile f(nopen(path, O_RDONLY));
    if (!f.is_open()) {
        put_format("\ausernumber: couldn't open %s\r\n", ShownPath(path).text);
        return 0; // nopen left the reason
    }
    size_t record = (size_t)door.name_length + 2;
    char block[RECORDS_PER_BLOCK * 32];
    size_t block_size = sizeof block / record * record;
    int16_t number = 0;
    for (;;) {
        // Full reads stop only at the end of the file, so records stay aligned to blocks.
        errno = 0;
        size_t got = plat_read_full(f.fd, block, block_size);
        if (got < block_size && errno != 0) {
            // A short read with a reason is an error, not the end of the directory.
            set_error(ERROR_READ_FAILED, "cannot read %s: %s", ShownPath(path).text,
                      plat_error_text(PLAT_OTHER_ERROR, errno));
            return 0;
        }
        size_t whole = got / record;
        for (size_t i = 0; i < whole; i++) {
            number++;
            char text[USER_NAME_LENGTH + 1];
            snprintf(text, sizeof text, "%.*s", USER_NAME_LENGTH, block + i * record);
            trim_field(text);
            if (plat_same_blind(text, name)) return number;
        }
        if (got < block_size) {
            set_error(ERROR_NO_SUCH_USER, "no user named %.*s in %s", USER_NAME_LENGTH, name,
                      ShownPath(path).text);
            return 0;
        }
    }
}

} // namespace dkit
