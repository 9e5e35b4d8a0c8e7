// Preloaded double of mount(2) for a kernel without ubifs: mounting
// "ubi0:rootfs" as "ubifs" mounts the ext4 image whose block device is named
// in /tmp/ubi/rootfs-device instead, once the fake ubiattach has attached
// an MTD device (/tmp/ubi/attached). Every other call passes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>

typedef int (*mount_fn)(const char*, const char*, const char*, unsigned long, const void*);

static int readLine(const char* path, char* out, size_t size)
{
    FILE* f = fopen(path, "re");
    if (!f)
        return -1;
    int ok = fgets(out, (int)size, f) != NULL;
    fclose(f);
    if (!ok)
        return -1;
    out[strcspn(out, "\r\n")] = '\0';
    return 0;
}

int mount(const char* source, const char* target, const char* fstype, unsigned long flags, const void* data)
{
    mount_fn real = (mount_fn)dlsym(RTLD_NEXT, "mount");
    if (source && fstype && strcmp(source, "ubi0:rootfs") == 0 && strcmp(fstype, "ubifs") == 0) {
        char attached[256], device[256];
        if (readLine("/tmp/ubi/attached", attached, sizeof attached) != 0 || attached[0] == '\0') {
            errno = ENODEV;
            return -1;
        }
        if (readLine("/tmp/ubi/rootfs-device", device, sizeof device) != 0) {
            errno = ENODEV;
            return -1;
        }
        return real(device, target, "ext4", flags, data);
    }
    return real(source, target, fstype, flags, data);
}
