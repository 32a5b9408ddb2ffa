// How the run goes. Each decision that depends on what an end is stands
// here once; the units act on what they are handed.
#include "plan/plan.h"

#include "platform.h"
#include "run_end/run_end.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A pipe at either end is widened for the way: a pipe of the default
// 64 KiB wakes its reader and its writer every 64 KiB, which costs more
// than the bytes when entries are small. Set by the benchmark's table of
// small entries through pipes (1 MiB for batches), and of large chunks
// produce | STAGE | consume (256 KiB for the 64 KiB pieces of the way
// through the buffer, which stay in a core's cache).
constexpr int batch_pipe_width = 1024 * 1024;
constexpr int buffer_pipe_width = 256 * 1024;

// Linux's file systems whose writes reach a server or a daemon after the
// call returns, so that a write that failed there is reported at a close
// or an fsync (statfs f_type, as linux/magic.h names them).
constexpr std::uint32_t nfs_magic = 0x6969;
constexpr std::uint32_t fuse_magic = 0x65735546;
constexpr std::uint32_t smb_magic = 0x517b;
constexpr std::uint32_t cifs_magic = 0xff534d42;
constexpr std::uint32_t smb2_magic = 0xfe534d42;
constexpr std::uint32_t v9fs_magic = 0x01021997;
constexpr std::uint32_t ceph_magic = 0x00c36400;
constexpr std::uint32_t afs_magic = 0x5346414f;
constexpr std::uint32_t kafs_magic = 0x6b414653;
constexpr std::uint32_t coda_magic = 0x73757245;
constexpr std::array<std::uint32_t, 10> late_reporting_kinds = {nfs_magic, fuse_magic,
    smb_magic, cifs_magic, smb2_magic, v9fs_magic, ceph_magic, afs_magic, kafs_magic,
    coda_magic};

const char *refusal(const Ends &ends, bool producer, bool errors_are_output,
    const SystemOffers &offers);
InputUnit input_unit(const Descriptor &input, const SystemOffers &offers);
std::size_t smallest_direct_read(InputUnit unit, std::size_t page_size);
std::size_t spare_read(InputUnit unit, unsigned sector);
bool takes_nowait_reads(const Descriptor &input, bool producer, const NowaitReads &offered);
ReadPlan plan_reads(const Descriptor &input, bool producer, const SystemOffers &offers);
std::uint64_t archive_start(const Descriptor &output);
WritePlan plan_writes(const Descriptor &output, const SystemOffers &offers);
Way choose_way(const ReadPlan &reads, const Descriptor &output, const WritePlan &writes,
    std::size_t chunk_size);
PipeWidths widths_for(Way way, const Descriptor &input, const Descriptor &output,
    const SystemOffers &offers);

} // namespace

SystemOffers what_the_system_offers()
{
#if defined(__FreeBSD__)
	constexpr StatfsTells statfs_tells = StatfsTells::mount_flags;
#elif PSB_STATFS_TYPE
	constexpr StatfsTells statfs_tells = StatfsTells::file_system_kind;
#else
	constexpr StatfsTells statfs_tells = StatfsTells::nothing;
#endif

	return {PSB_SENDFILE != 0, PSB_SETPIPE_SZ != 0, direct_io_takes_whole_blocks,
	    static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), nowait_reads_offered(), statfs_tells};
}

// Where standard error is the output nothing at all is written to it, so
// that no byte lands in the archive, nor after the bytes of a refused
// file: the status tells. The refusal of a producer with 2>&1 is the one
// line written there, since it is given only there, before any byte of an
// archive, onto an output that is not an appending file with bytes (that
// refusal comes first).
RunPlan plan_run(const Ends &ends, std::size_t chunk_size, bool producer,
    const SystemOffers &offers)
{
	const ReadPlan reads = plan_reads(ends.input, producer, offers);
	const WritePlan writes = plan_writes(ends.output, offers);
	const Way way = choose_way(reads, ends.output, writes, chunk_size);
	const bool errors_are_output = same_stream(ends.errors, ends.output);
	const char *why = refusal(ends, producer, errors_are_output, offers);

	return {why, errors_are_output && why != message::errors_into_archive, way,
	    widths_for(way, ends.input, ends.output, offers), reads, writes};
}

// FreeBSD's FUSE clears MNT_LOCAL on its mounts, which it names
// "fusefs.SUBTYPE" (fuse_vfsop_mount, sys/fs/fuse/fuse_vfsops.c), and NFS
// and smbfs never set it; a nullfs mount takes it from the mount below
// (nullfs_mount, sys/fs/nullfs/null_vfsops.c), so that an NFS directory
// seen through a jail's nullfs is not local either. UFS, ZFS and tmpfs set
// it. So the flag, not the name, tells.
bool may_fail_late(const Descriptor &file, StatfsTells tells)
{
	switch (tells) {
	case StatfsTells::nothing:
		return false;
	case StatfsTells::mount_flags:
		return (file.mount_flags & freebsd_mount_local) == 0;
	case StatfsTells::file_system_kind:
		break;
	}
	return std::ranges::find(late_reporting_kinds, file.file_system) !=
	    late_reporting_kinds.end();
}

namespace {

// A terminal, which an archive is never written onto; an output that takes
// only whole blocks, as a file or device opened with O_DIRECT does on Linux
// and a disk does on FreeBSD, which heads and bodies are not; a disk whose
// sector the spare buffer cannot hold, as a GEOM RAID3 of many disks has
// (its sector is a disk's times the data disks, up to MAXPHYS: raid3_label,
// sbin/geom/class/raid3/geom_raid3.c); one file at both ends, which would
// read back what is written; and in the producer form, whose standard
// input is the producer's, standard error into the output, where the
// producer's messages would land inside the archive. A regular file where
// the archive would begin past its start (>> onto an older archive, or a
// descriptor that earlier runs or commands wrote to, as in { a; b; } > f)
// would have the archive after bytes where no reader looks past them:
// every reader stops at an older end marker, or at bytes that are not a
// head.
const char *refusal(const Ends &ends, bool producer, bool errors_are_output,
    const SystemOffers &offers)
{
	const Descriptor &output = ends.output;

	if (output.terminal)
		return message::terminal_output;
	if (offers.direct_takes_whole_blocks && output.direct &&
	    (is_regular(output) || output.type == S_IFBLK))
		return message::direct_output;
	if (takes_whole_sectors(output))
		return message::disk_output;
	if (takes_whole_sectors(ends.input) && ends.input.sector > spare_size)
		return message::disk_input_sectors_too_large;
	if (!producer && same_file(ends.input, output))
		return message::same_file;
	if (is_regular(output) && archive_start(output) > 0)
		return message::append_onto_bytes;
	if (producer && errors_are_output)
		return message::errors_into_archive;
	return nullptr;
}

// A pipe whose writer has it in packet mode (O_DIRECT, which its reading
// end does not show) and every socket but a stream socket drop the rest of
// a packet that a read asks too little of; a file or block device opened
// with O_DIRECT on Linux, and a disk on FreeBSD, take only aligned reads of
// whole blocks: GEOM refuses any other (g_io_check, sys/geom/geom_io.c:
// EINVAL).
InputUnit input_unit(const Descriptor &input, const SystemOffers &offers)
{
	if (input.type == S_IFSOCK && input.socket_type == SOCK_SEQPACKET)
		return InputUnit::sequenced_packets;
	if (input.type == S_IFSOCK && input.socket_type != SOCK_STREAM)
		return InputUnit::packet_socket;
	if (input.type == S_IFIFO)
		return InputUnit::pipe;
	if (takes_whole_sectors(input))
		return InputUnit::whole_sectors;
	if ((is_regular(input) || input.type == S_IFBLK) && input.direct &&
	    offers.direct_takes_whole_blocks)
		return InputUnit::whole_blocks;
	return InputUnit::byte_stream;
}

// A read that asks for fewer bytes goes through the spare buffer.
std::size_t smallest_direct_read(InputUnit unit, std::size_t page_size)
{
	switch (unit) {
	case InputUnit::byte_stream:
		return 0;
	case InputUnit::pipe:
		return page_size;
	case InputUnit::packet_socket:
	case InputUnit::sequenced_packets:
	case InputUnit::whole_blocks:
	case InputUnit::whole_sectors:
		break;
	}
	return SIZE_MAX;
}

// A read that must not wait asks RWF_NOWAIT only of a pipe that pipe(2)
// made, as the producer's is, and of a socket, where the system's own took
// it: Linux refuses it of a named FIFO and of a terminal. A regular file or
// a device always has its bytes ready, though RWF_NOWAIT may say otherwise
// while they are not cached.
bool takes_nowait_reads(const Descriptor &input, bool producer, const NowaitReads &offered)
{
	if (input.type == S_IFIFO)
		return offered.pipes && (producer || input.device == offered.pipe_device);
	return input.type == S_IFSOCK && offered.sockets;
}

// Poll is asked first where a read that must not wait cannot be; and of an
// input read only through the spare buffer, whose reads must take whole
// packets.
ReadPlan plan_reads(const Descriptor &input, bool producer, const SystemOffers &offers)
{
	const InputUnit unit = input_unit(input, offers);
	const std::size_t smallest = smallest_direct_read(unit, offers.page_size);
	const bool poll_first = smallest == SIZE_MAX ||
	    !takes_nowait_reads(input, producer, offers.nowait_reads);

	return {unit, poll_first, smallest, spare_read(unit, input.sector), is_regular(input),
	    input.size};
}

// A disk is read in as many whole sectors as the spare buffer holds, at any
// sector size: 64 KiB is no whole number of 520-byte sectors. A packet,
// and a block of a file or device opened with O_DIRECT, a power of two,
// fit the whole buffer.
std::size_t spare_read(InputUnit unit, unsigned sector)
{
	if (unit != InputUnit::whole_sectors || sector > spare_size) // refused
		return spare_size;
	return spare_size - spare_size % sector;
}

// Into a regular file no kernel copy is made: the way between two files
// writes whole megabytes of the output, and the benchmark finds the
// kernel's own copies between files (copy_file_range, splice through a
// pipe) slower to the offsets of the bodies. An appending file is written
// at its end, wherever its offset stood.
// Where the archive begins in the output: at its end for a file that
// appends, else where the descriptor stands.
std::uint64_t archive_start(const Descriptor &output)
{
	return static_cast<std::uint64_t>(output.appends ? output.size : output.offset);
}

WritePlan plan_writes(const Descriptor &output, const SystemOffers &offers)
{
	const bool block_device = output.type == S_IFBLK;
	const bool regular = is_regular(output);

	return {regular, written_at_offsets(output) || block_device, archive_start(output),
	    block_device ? static_cast<std::uint64_t>(output.size) : 0,
	    offers.kernel_copy && !regular ? KernelCopy::sendfile : KernelCopy::none,
	    regular && may_fail_late(output, offers.statfs_tells)};
}

// Small chunks go in batches even from or into a file, since a kernel copy
// and a head for each would cost more than the bytes; without the kernel's
// copy, a chunk from a file into a pipe is read and written as from any
// other input, and batches pay as far. An output that holds bytes past
// where it stands (opened read-write over a longer file) or appends is
// written as a pipe is: nothing the program did not write may be cut off.
Way choose_way(const ReadPlan &reads, const Descriptor &output, const WritePlan &writes,
    std::size_t chunk_size)
{
	const bool from_file = reads.regular && reads.unit == InputUnit::byte_stream;
	const bool into_file = written_at_offsets(output);
	const std::size_t limit = !from_file ? batch_limit : into_file ? batch_limit_file_to_file :
	    writes.copy != KernelCopy::none ? batch_limit_file_to_pipe : batch_limit;
	const bool head_ahead = into_file && holds_nothing_past(output);

	if (chunk_size < limit)
		return Way::in_batches;
	if (from_file && writes.regular)
		return head_ahead ? Way::between_files : Way::between_files_then_buffer;
	if (from_file)
		return Way::from_file;
	return head_ahead ? Way::into_file : Way::through_buffer;
}

PipeWidths widths_for(Way way, const Descriptor &input, const Descriptor &output,
    const SystemOffers &offers)
{
	const int width = !offers.wider_pipes ? 0 :
	    way == Way::in_batches ? batch_pipe_width : buffer_pipe_width;

	return {input.type == S_IFIFO ? width : 0, output.type == S_IFIFO ? width : 0};
}

} // namespace
