/*
 * An in-memory file system of one flat directory, for the tests of outputs
 * that fail where a local file system does not: mounted through FUSE, it
 * takes writes as any other, and with
 *   --refuse-truncate  fails every change of a file's size other than a
 *                      write (truncate, ftruncate) with EPERM;
 *   --fail-flush       fails the flush of a descriptor that has written
 *                      (and so its close(2)) with EIO, and its fsync too,
 *                      as a network file system reports a write that
 *                      failed on the server only at the close or the sync.
 * Usage: fuse_faults [--refuse-truncate | --fail-flush] MOUNTPOINT [FUSE options]
 * It runs single-threaded, so that nothing here needs a lock.
 */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MAX_FILES 64

struct file {
	char name[256];		/* empty for a free slot */
	unsigned char *data;
	size_t size;
	mode_t mode;
	struct timespec mtime;
};

/* What one open(2) holds: whether a write went through it. */
struct handle {
	struct file *file;
	int wrote;
};

static struct file files[MAX_FILES];	/* the root directory's files */
static int refuse_truncate;		/* --refuse-truncate */
static int fail_flush;			/* --fail-flush */

/* The file of a path in the root directory, or NULL. */
static struct file *
find(const char *path)
{
	int i;

	if (path[0] != '/' || strchr(path + 1, '/') != NULL)
		return NULL;
	for (i = 0; i < MAX_FILES; i++)
		if (files[i].name[0] != '\0' && strcmp(files[i].name, path + 1) == 0)
			return &files[i];
	return NULL;
}

static struct handle *
handle_of(struct fuse_file_info *fi)
{
	return (struct handle *)(uintptr_t)fi->fh;
}

static int
open_handle(struct file *f, struct fuse_file_info *fi)
{
	struct handle *h = calloc(1, sizeof(*h));

	if (h == NULL)
		return -ENOMEM;
	h->file = f;
	fi->fh = (uintptr_t)h;
	return 0;
}

/* Sets a file's size, keeping its bytes below it and zeroes above. */
static int
resize(struct file *f, size_t size)
{
	unsigned char *data;

	if (size > f->size) {
		if ((data = realloc(f->data, size)) == NULL)
			return -ENOSPC;
		memset(data + f->size, 0, size - f->size);
		f->data = data;
	}
	f->size = size;
	clock_gettime(CLOCK_REALTIME, &f->mtime);
	return 0;
}

static void *
fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
	(void)conn;
	/* Sizes are asked anew at each call, so that a refused truncate
	 * shows at once. */
	cfg->attr_timeout = 0;
	cfg->entry_timeout = 0;
	cfg->negative_timeout = 0;
	return NULL;
}

static int
fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
	struct file *f = fi != NULL ? handle_of(fi)->file : find(path);

	memset(st, 0, sizeof(*st));
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	}
	if (f == NULL)
		return -ENOENT;
	st->st_mode = S_IFREG | f->mode;
	st->st_nlink = 1;
	st->st_size = (off_t)f->size;
	st->st_blocks = (blkcnt_t)((f->size + 511) / 512);
	st->st_mtim = f->mtime;
	st->st_ctim = f->mtime;
	st->st_atim = f->mtime;
	return 0;
}

static int
fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
    struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
	int i;

	(void)offset, (void)fi, (void)flags;
	if (strcmp(path, "/") != 0)
		return -ENOTDIR;
	fill(buf, ".", NULL, 0, 0);
	fill(buf, "..", NULL, 0, 0);
	for (i = 0; i < MAX_FILES; i++)
		if (files[i].name[0] != '\0')
			fill(buf, files[i].name, NULL, 0, 0);
	return 0;
}

static int
fs_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
	int i;

	if (find(path) != NULL)
		return -EEXIST;
	if (strlen(path + 1) >= sizeof(files[0].name) || strchr(path + 1, '/') != NULL)
		return -ENAMETOOLONG;
	for (i = 0; i < MAX_FILES && files[i].name[0] != '\0'; i++)
		;
	if (i == MAX_FILES)
		return -ENOSPC;
	strcpy(files[i].name, path + 1);
	files[i].mode = mode & 07777;
	resize(&files[i], 0);
	return open_handle(&files[i], fi);
}

static int
fs_open(const char *path, struct fuse_file_info *fi)
{
	struct file *f = find(path);

	return f == NULL ? -ENOENT : open_handle(f, fi);
}

static int
fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
	struct file *f = handle_of(fi)->file;

	(void)path;
	if ((size_t)offset >= f->size)
		return 0;
	if (size > f->size - (size_t)offset)
		size = f->size - (size_t)offset;
	memcpy(buf, f->data + offset, size);
	return (int)size;
}

static int
fs_write(const char *path, const char *buf, size_t size, off_t offset,
    struct fuse_file_info *fi)
{
	struct handle *h = handle_of(fi);
	size_t end = (size_t)offset + size;
	int error;

	(void)path;
	if (end > h->file->size && (error = resize(h->file, end)) != 0)
		return error;
	memcpy(h->file->data + offset, buf, size);
	clock_gettime(CLOCK_REALTIME, &h->file->mtime);
	h->wrote = 1;
	return (int)size;
}

static int
fs_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
	struct file *f = fi != NULL ? handle_of(fi)->file : find(path);

	if (f == NULL)
		return -ENOENT;
	if (refuse_truncate)
		return -EPERM;
	return resize(f, (size_t)size);
}

/* The error a written descriptor's flush or fsync reports. */
static int
late_failure(struct fuse_file_info *fi)
{
	return fail_flush && handle_of(fi)->wrote ? -EIO : 0;
}

static int
fs_flush(const char *path, struct fuse_file_info *fi)
{
	(void)path;
	return late_failure(fi);
}

static int
fs_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
	(void)path, (void)datasync;
	return late_failure(fi);
}

static int
fs_release(const char *path, struct fuse_file_info *fi)
{
	(void)path;
	free(handle_of(fi));
	return 0;
}

static int
fs_unlink(const char *path)
{
	struct file *f = find(path);

	if (f == NULL)
		return -ENOENT;
	free(f->data);
	memset(f, 0, sizeof(*f));
	return 0;
}

static int
fs_rename(const char *from, const char *to, unsigned int flags)
{
	struct file *f = find(from), *old = find(to);

	if (f == NULL)
		return -ENOENT;
	if (flags != 0)
		return -EINVAL;
	if (strlen(to + 1) >= sizeof(f->name) || strchr(to + 1, '/') != NULL)
		return -ENAMETOOLONG;
	if (old != NULL && old != f)
		fs_unlink(to);
	strcpy(f->name, to + 1);
	return 0;
}

static int
fs_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
	struct file *f = fi != NULL ? handle_of(fi)->file : find(path);

	(void)tv;
	if (f == NULL)
		return -ENOENT;
	clock_gettime(CLOCK_REALTIME, &f->mtime);
	return 0;
}

static const struct fuse_operations operations = {
	.init = fs_init,
	.getattr = fs_getattr,
	.readdir = fs_readdir,
	.create = fs_create,
	.open = fs_open,
	.read = fs_read,
	.write = fs_write,
	.truncate = fs_truncate,
	.flush = fs_flush,
	.fsync = fs_fsync,
	.release = fs_release,
	.unlink = fs_unlink,
	.rename = fs_rename,
	.utimens = fs_utimens,
};

int
main(int argc, char *argv[])
{
	char *args[argc + 2];
	int count = 0, i;

	args[count++] = argv[0];
	args[count++] = "-s";
	for (i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--refuse-truncate") == 0)
			refuse_truncate = 1;
		else if (strcmp(argv[i], "--fail-flush") == 0)
			fail_flush = 1;
		else
			args[count++] = argv[i];
	}
	args[count] = NULL;
	return fuse_main(count, args, &operations, NULL);
}
