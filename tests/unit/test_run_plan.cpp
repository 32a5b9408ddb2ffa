#include "ways/ways.h"
#include "plan/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// The device of the pipes that pipe(2) makes, which take RWF_NOWAIT.
constexpr dev_t pipe_device = 2;

// What Linux offers, what FreeBSD does (sendfile writes only to sockets,
// there is no F_SETPIPE_SZ, O_DIRECT is a hint to the cache, no read is
// asked not to wait, statfs tells whether a mount is local), and Linux
// built without the calls beyond POSIX.
constexpr SystemOffers linux_offers = {true, true, true, 4096, {true, pipe_device, true},
    StatfsTells::file_system_kind};
constexpr SystemOffers freebsd_offers = {false, false, false, 4096, {false, 0, false},
    StatfsTells::mount_flags};

constexpr std::size_t large = 1000000;

// A regular file of size bytes, its descriptor at offset.
Descriptor regular_file(ino_t inode, off_t offset = 0, off_t size = 0)
{
	return {.type = S_IFREG, .device = 1, .inode = inode, .offset = offset, .size = size};
}

Descriptor pipe_end(ino_t inode = 9)
{
	return {.type = S_IFIFO, .device = pipe_device, .inode = inode};
}

Descriptor socket_of(int type)
{
	return {.type = S_IFSOCK, .socket_type = type, .device = 5, .inode = 11};
}

// A device at rdev, its node at inode: two nodes of one device are one
// device.
Descriptor device(unsigned type, dev_t rdev, ino_t inode)
{
	return {.type = type, .device = 4, .inode = inode, .rdev = rdev};
}

// A FreeBSD disk: a character device that takes whole sectors.
Descriptor disk(unsigned sector = 512)
{
	return {.type = S_IFCHR, .device = 4, .inode = 5, .rdev = 0x105, .sector = sector};
}

Descriptor with_flags(Descriptor end, bool direct, bool appends = false)
{
	end.direct = direct;
	end.appends = appends;
	return end;
}

// Standard error on a terminal, apart from the other ends.
const Descriptor terminal_errors = {.type = S_IFCHR, .terminal = true, .device = 4, .inode = 3,
    .rdev = 0x8800};

RunPlan plan(const Descriptor &input, const Descriptor &output, std::size_t chunk_size = large,
    const SystemOffers &offers = linux_offers, bool producer = false,
    const Descriptor &errors = terminal_errors)
{
	return plan_run({input, output, errors}, chunk_size, producer, offers);
}

struct WayCase {
	std::string name;
	Descriptor input, output;
	std::size_t chunk_size;
	Way way;
	SystemOffers offers = linux_offers;
};

TEST(PlanRun, EachWayOnlyWhereTheEndsAllowIt)
{
	constexpr std::size_t small = batch_limit_file_to_pipe - 1;
	const Descriptor appending = with_flags(regular_file(2), false, true);
	const Descriptor direct = with_flags(regular_file(1, 0, 4096), true);
	const std::vector<WayCase> cases = {
	    {"pipes", pipe_end(), pipe_end(), large, Way::through_buffer},
	    {"from a file", regular_file(1), pipe_end(), large, Way::from_file},
	    {"into a file", pipe_end(), regular_file(2), large, Way::into_file},
	    {"file to file", regular_file(1), regular_file(2), large, Way::between_files},
	    {"into an appending file", regular_file(1), appending, large,
		Way::between_files_then_buffer},
	    {"a pipe into an appending file", pipe_end(), appending, large, Way::through_buffer},
	    {"into a file at the end of what it holds", pipe_end(), regular_file(2, 1000, 1000),
		large, Way::into_file},
	    {"into a file opened over a longer one (1<>f)", pipe_end(),
		regular_file(2, 0, 20000000), large, Way::through_buffer},
	    {"file into a file short of its end", regular_file(1), regular_file(2, 999, 1000),
		large, Way::between_files_then_buffer},
	    {"from a file read in whole blocks", direct, pipe_end(), large, Way::through_buffer},
	    {"from a file opened with O_DIRECT, a hint on FreeBSD", direct, pipe_end(), large,
		Way::from_file, freebsd_offers},
	    {"into a block device", pipe_end(), device(S_IFBLK, 0x700, 5), large,
		Way::through_buffer},
	    {"small chunks through pipes", pipe_end(), pipe_end(), small, Way::in_batches},
	    {"small chunks file to file", regular_file(1), regular_file(2), small,
		Way::in_batches},
	    {"one-byte chunks into a file", pipe_end(), regular_file(2), 1, Way::in_batches},
	    {"from a file into a pipe at the limit", regular_file(1), pipe_end(),
		batch_limit_file_to_pipe, Way::from_file},
	    {"file to file below the limit", regular_file(1), regular_file(2),
		batch_limit_file_to_file - 1, Way::in_batches},
	    {"file to file at the limit", regular_file(1), regular_file(2),
		batch_limit_file_to_file, Way::between_files},
	    {"file to file below the limit of streams", regular_file(1), regular_file(2),
		batch_limit - 1, Way::between_files},
	    {"pipes below the limit", pipe_end(), pipe_end(), batch_limit - 1, Way::in_batches},
	    {"into a file at the limit", pipe_end(), regular_file(2), batch_limit,
		Way::into_file},
	    {"whole blocks into a file below the limit of streams", direct, regular_file(2),
		batch_limit - 1, Way::in_batches},
	    // Where there is no kernel copy (FreeBSD's sendfile writes only to
	    // sockets), a file into a pipe is batched as any other input.
	    {"from a file into a pipe, no kernel copy", regular_file(1), pipe_end(),
		batch_limit - 1, Way::in_batches, freebsd_offers},
	    {"from a file into a pipe at the limit, no kernel copy", regular_file(1), pipe_end(),
		batch_limit, Way::from_file, freebsd_offers},
	    {"file to file, no kernel copy", regular_file(1), regular_file(2),
		batch_limit_file_to_file - 1, Way::in_batches, freebsd_offers},
	    {"a FreeBSD disk into a pipe", disk(), pipe_end(), large, Way::through_buffer,
		freebsd_offers},
	};

	for (const WayCase &c : cases)
		EXPECT_EQ(plan(c.input, c.output, c.chunk_size, c.offers).way, c.way) << c.name;
}

struct RefusalCase {
	std::string name;
	Descriptor input, output;
	const char *why;
	bool producer = false;
	Descriptor errors = terminal_errors;
	SystemOffers offers = linux_offers;
};

TEST(PlanRun, EndsThatNoArchiveMayStartWith)
{
	Descriptor terminal = pipe_end();
	terminal.type = S_IFCHR;
	terminal.terminal = true;
	const Descriptor direct_file = with_flags(regular_file(2), true);
	const Descriptor direct_device = with_flags(device(S_IFBLK, 0x700, 5), true);
	// The writing end of a pipe in packet mode shows O_DIRECT; it takes
	// writes of any size.
	const Descriptor packet_pipe = with_flags(pipe_end(), true);
	const char *direct = "refusing to write the archive to stdout opened with O_DIRECT.";
	const char *same = "stdin and stdout are the same file.";
	const char *errors = "refusing to run %s with stderr into the archive: stderr is stdout.";
	const char *append =
	    "refusing to append the archive to a file that holds bytes: no reader would see it.";
	const std::vector<RefusalCase> cases = {
	    {"two sockets", socket_of(SOCK_STREAM), socket_of(SOCK_STREAM), nullptr},
	    {"a terminal at stdin", terminal, pipe_end(), nullptr},
	    {"a terminal at stdout", pipe_end(), terminal,
		"refusing to write the archive to a terminal."},
	    {"a file opened with O_DIRECT", pipe_end(), direct_file, direct},
	    {"a device opened with O_DIRECT", pipe_end(), direct_device, direct},
	    {"a file opened with O_DIRECT on FreeBSD, a hint", pipe_end(), direct_file, nullptr,
		false, terminal_errors, freebsd_offers},
	    {"a disk that takes only whole sectors", pipe_end(), disk(),
		"refusing to write the archive to a disk, which takes only whole sectors."},
	    {"a character device that takes any write", pipe_end(), device(S_IFCHR, 0x103, 5),
		nullptr},
	    {"a disk at stdin whose sector the spare buffer holds", disk(65536), pipe_end(),
		nullptr, false, terminal_errors, freebsd_offers},
	    {"a disk at stdin whose sector it does not", disk(65536 + 512), pipe_end(),
		"refusing to read a disk whose sectors are larger than 65536 bytes.", false,
		terminal_errors, freebsd_offers},
	    {"a RAID3 of 32 disks of 4096-byte sectors at stdin", disk(32 * 4096), pipe_end(),
		"refusing to read a disk whose sectors are larger than 65536 bytes.", false,
		terminal_errors, freebsd_offers},
	    {"a pipe in packet mode", socket_of(SOCK_STREAM), packet_pipe, nullptr},
	    {"one file", regular_file(1), regular_file(1), same},
	    {"one block device", device(S_IFBLK, 0x700, 5), device(S_IFBLK, 0x700, 5), same},
	    {"one pipe", pipe_end(), pipe_end(), same},
	    {"two files", regular_file(1), regular_file(2), nullptr},
	    // >> onto bytes would put the archive where no reader looks; onto
	    // an empty file it is the archive's start, as for >.
	    {"appending to a file that holds bytes", pipe_end(),
		with_flags(regular_file(2, 0, 1), false, true), append},
	    {"appending to a file that holds an archive, on FreeBSD", pipe_end(),
		with_flags(regular_file(2, 10240, 10240), false, true), append, false,
		terminal_errors, freebsd_offers},
	    {"appending to an empty file", pipe_end(), with_flags(regular_file(2), false, true),
		nullptr},
	    {"a file that holds bytes, written from its start (1<>)", pipe_end(),
		regular_file(2, 0, 1), nullptr},
	    // Past its start the archive follows bytes that other runs or
	    // commands wrote there ({ a; b; } > f), where no reader looks.
	    {"a file written past its start", pipe_end(), regular_file(2, 1, 1), append},
	    {"a file written past its end, a hole before it", pipe_end(), regular_file(2, 512, 0),
		append},
	    {"a block device written past its start", pipe_end(),
		[] {
			Descriptor at = device(S_IFBLK, 0x700, 5);
			at.offset = 4096;
			return at;
		}(),
		nullptr},
	    {"a pipe opened to append", pipe_end(3), with_flags(pipe_end(), false, true),
		nullptr},
	    {"/dev/null at both ends", device(S_IFCHR, 0x103, 5), device(S_IFCHR, 0x103, 5),
		nullptr},
	    // In the producer form standard input is the producer's, never
	    // read by the program.
	    {"the producer's stdin the output file", regular_file(1), regular_file(1), nullptr,
		true},
	    {"stderr the output pipe, a producer", pipe_end(3), pipe_end(), errors, true,
		pipe_end()},
	    {"stderr the output file, a producer", pipe_end(3), regular_file(1), errors, true,
		regular_file(1)},
	    {"stderr the output pipe, no producer", socket_of(SOCK_STREAM), pipe_end(), nullptr,
		false, pipe_end()},
	    {"a terminal at stdout before stderr", pipe_end(3), terminal,
		"refusing to write the archive to a terminal.", true, terminal},
	};

	for (const RefusalCase &c : cases)
		EXPECT_STREQ(plan(c.input, c.output, large, c.offers, c.producer, c.errors).refusal,
		    c.why) << c.name;
}

// Where standard error is the output nothing goes there, but the refusal
// of a producer, which is given only there, before any byte.
TEST(PlanRun, NothingOnStandardErrorWhereItIsTheOutput)
{
	const Descriptor appended = with_flags(regular_file(1, 0, 700), false, true);

	EXPECT_TRUE(plan(pipe_end(3), pipe_end(), large, linux_offers, false,
	    pipe_end()).errors_silent);
	EXPECT_TRUE(plan(pipe_end(3), regular_file(1), large, linux_offers, false,
	    regular_file(1)).errors_silent);
	EXPECT_FALSE(plan(pipe_end(3), pipe_end()).errors_silent);
	EXPECT_FALSE(plan(pipe_end(3), regular_file(1), large, linux_offers, true,
	    regular_file(1)).errors_silent);
	// An appending file that holds bytes is refused first, and silently:
	// the refusal would land after its bytes.
	const RunPlan onto_bytes = plan(pipe_end(3), appended, large, linux_offers, true, appended);
	EXPECT_STREQ(onto_bytes.refusal,
	    "refusing to append the archive to a file that holds bytes: no reader would see it.");
	EXPECT_TRUE(onto_bytes.errors_silent);
}

struct ReadCase {
	std::string name;
	Descriptor input;
	InputUnit unit;
	bool poll_first;
	std::size_t smallest_direct_read;
	SystemOffers offers = linux_offers;
};

// A pipe's reading end does not show its writer's packet mode; every socket
// but a stream socket, a file or block device opened with O_DIRECT on
// Linux, and a FreeBSD disk are read through the spare buffer.
TEST(PlanRun, HowEachKindOfInputIsRead)
{
	const Descriptor direct_file = with_flags(regular_file(1), true);
	const Descriptor direct_device = with_flags(device(S_IFBLK, 0x700, 5), true);
	const std::vector<ReadCase> cases = {
	    {"pipe", pipe_end(), InputUnit::pipe, false, 4096},
	    {"pipe showing O_DIRECT", with_flags(pipe_end(), true), InputUnit::pipe, false, 4096},
	    {"stream socket", socket_of(SOCK_STREAM), InputUnit::byte_stream, false, 0},
	    {"sequenced-packet socket", socket_of(SOCK_SEQPACKET), InputUnit::sequenced_packets,
		true, SIZE_MAX},
	    {"datagram socket", socket_of(SOCK_DGRAM), InputUnit::packet_socket, true, SIZE_MAX},
	    {"raw socket", socket_of(SOCK_RAW), InputUnit::packet_socket, true, SIZE_MAX},
	    {"reliable datagram socket", socket_of(SOCK_RDM), InputUnit::packet_socket, true,
		SIZE_MAX},
	    // its bytes are always ready, though RWF_NOWAIT says otherwise
	    // while they are not cached
	    {"regular file", regular_file(1), InputUnit::byte_stream, true, 0},
	    {"regular file opened with O_DIRECT", direct_file, InputUnit::whole_blocks, true,
		SIZE_MAX},
	    {"regular file opened with O_DIRECT on FreeBSD", direct_file, InputUnit::byte_stream,
		true, 0, freebsd_offers},
	    {"character device", device(S_IFCHR, 0x103, 5), InputUnit::byte_stream, true, 0},
	    {"block device", device(S_IFBLK, 0x700, 5), InputUnit::byte_stream, true, 0},
	    {"block device opened with O_DIRECT", direct_device, InputUnit::whole_blocks, true,
		SIZE_MAX},
	    {"a disk of 512-byte sectors", disk(), InputUnit::whole_sectors, true, SIZE_MAX,
		freebsd_offers},
	    {"a disk of 4096-byte sectors, opened with O_DIRECT", with_flags(disk(4096), true),
		InputUnit::whole_sectors, true, SIZE_MAX, freebsd_offers},
	    {"a device of one-byte sectors takes any read", disk(1), InputUnit::byte_stream,
		true, 0, freebsd_offers},
	    {"a pipe of 16 KiB pages", pipe_end(), InputUnit::pipe, false, 16384,
		{true, true, true, 16384, {true, pipe_device, true}, StatfsTells::file_system_kind}},
	};

	for (const ReadCase &c : cases) {
		const ReadPlan reads = plan(c.input, pipe_end(), large, c.offers).reads;

		EXPECT_EQ(reads.unit, c.unit) << c.name;
		EXPECT_EQ(reads.poll_first, c.poll_first) << c.name;
		EXPECT_EQ(reads.smallest_direct_read, c.smallest_direct_read) << c.name;
	}
	// A file's size is watched, for the file that shrinks.
	const ReadPlan file = plan(regular_file(1, 0, 7000), pipe_end()).reads;
	EXPECT_TRUE(file.regular);
	EXPECT_EQ(file.size, 7000);
	EXPECT_FALSE(plan(pipe_end(), pipe_end()).reads.regular);
	// Any pipe packet, and any device's block or disk's sector, fits the
	// spare buffer whole, and every read of it is a whole number of them.
	EXPECT_GE(spare_size, 65536u);
	EXPECT_EQ(spare_size % spare_alignment, 0u);
}

// Every read of a disk is a whole number of its sectors, as many as the
// spare buffer holds, whatever the chunk size and so the way: GEOM refuses
// any other length, and the refusal would be taken for an offset between
// two sectors.
TEST(PlanRun, ADiskReadInWholeSectorsAtAnySectorSize)
{
	const std::vector<std::pair<unsigned, std::size_t>> sectors = {
	    // the sector size, the bytes of each read
	    {512, 65536}, {520, 126 * 520}, {2048, 65536}, {4096, 65536}, {4160, 15 * 4160},
	    {65536, 65536}};

	for (const auto &[sector, read] : sectors) {
		const std::vector<std::size_t> chunk_sizes = {1, sector - 1u, sector, sector + 1u,
		    2u * sector + 1u, read - 1, read, read + 1, batch_limit, large};

		for (const std::size_t chunk_size : chunk_sizes) {
			const ReadPlan reads =
			    plan(disk(sector), pipe_end(), chunk_size, freebsd_offers).reads;

			EXPECT_EQ(reads.unit, InputUnit::whole_sectors) << sector;
			EXPECT_EQ(reads.spare_read, read) << sector << " " << chunk_size;
		}
	}
	// A read into the spare buffer of any other input takes all of it.
	EXPECT_EQ(plan(pipe_end(), pipe_end()).reads.spare_read, spare_size);
	EXPECT_EQ(plan(socket_of(SOCK_DGRAM), pipe_end()).reads.spare_read, spare_size);
	EXPECT_EQ(plan(with_flags(regular_file(1), true), pipe_end()).reads.spare_read,
	    spare_size);
}

struct NowaitCase {
	std::string name;
	Descriptor input;
	bool producer;
	NowaitReads offered;
	bool poll_first;
};

// A read that must not wait asks RWF_NOWAIT only where the system's own
// pipe or socket took it, and of no pipe but those of pipe(2); poll is
// asked first everywhere else, decided before the first read.
TEST(PlanRun, ReadsThatMustNotWaitAskedPollWhereTheFlagIsRefused)
{
	Descriptor terminal = device(S_IFCHR, 0x8801, 6);
	terminal.terminal = true;
	Descriptor fifo = pipe_end();
	fifo.device = 1;
	const NowaitReads both = {true, pipe_device, true};
	const NowaitReads none = {false, 0, false};
	const std::vector<NowaitCase> cases = {
	    {"a pipe of pipe(2)", pipe_end(), false, both, false},
	    {"the producer's pipe", Descriptor{.type = S_IFIFO}, true, both, false},
	    {"a named FIFO, which Linux refuses it", fifo, false, both, true},
	    {"a stream socket", socket_of(SOCK_STREAM), false, both, false},
	    {"a terminal, which Linux refuses it", terminal, false, both, true},
	    {"a pipe where the system's refused it", pipe_end(), false,
		{false, 0, true}, true},
	    {"the producer's where the system's refused it", Descriptor{.type = S_IFIFO}, true,
		{false, 0, true}, true},
	    {"a socket where the system's refused it", socket_of(SOCK_STREAM), false,
		{true, pipe_device, false}, true},
	    {"a pipe on a system without the flag", pipe_end(), false, none, true},
	    {"a socket on a system without the flag", socket_of(SOCK_STREAM), false, none, true},
	};

	for (const NowaitCase &c : cases) {
		SystemOffers offers = linux_offers;

		offers.nowait_reads = c.offered;
		EXPECT_EQ(plan(c.input, pipe_end(3), large, offers, c.producer).reads.poll_first,
		    c.poll_first) << c.name;
	}
}

struct WriteCase {
	std::string name;
	Descriptor output;
	KernelCopy copy;
	bool at_offsets;
	std::uint64_t start, end;
	SystemOffers offers = linux_offers;
};

TEST(PlanRun, HowEachKindOfOutputIsWritten)
{
	const std::vector<WriteCase> cases = {
	    {"a pipe", pipe_end(), KernelCopy::sendfile, false, 0, 0},
	    {"a socket", socket_of(SOCK_STREAM), KernelCopy::sendfile, false, 0, 0},
	    {"a character device", device(S_IFCHR, 0x103, 5), KernelCopy::sendfile, false, 0, 0},
	    {"a block device, 8 MiB long, at 4 KiB", {.type = S_IFBLK, .offset = 4096,
		.size = 8 << 20}, KernelCopy::sendfile, true, 4096, 8 << 20},
	    {"a regular file at 300", regular_file(2, 300, 300), KernelCopy::none, true, 300, 0},
	    // written at its end, wherever its offset stands
	    {"an appending file", with_flags(regular_file(2, 300, 0), false, true),
		KernelCopy::none, false, 0, 0},
	    {"a pipe on FreeBSD, whose sendfile writes to sockets only", pipe_end(),
		KernelCopy::none, false, 0, 0, freebsd_offers},
	};

	for (const WriteCase &c : cases) {
		const WritePlan writes = plan(pipe_end(3), c.output, large, c.offers).writes;

		EXPECT_EQ(writes.copy, c.copy) << c.name;
		EXPECT_EQ(writes.at_offsets, c.at_offsets) << c.name;
		EXPECT_EQ(writes.start, c.start) << c.name;
		EXPECT_EQ(writes.end, c.end) << c.name;
	}
}

struct WidthCase {
	std::string name;
	Descriptor input, output;
	std::size_t chunk_size;
	PipeWidths widths;
	SystemOffers offers = linux_offers;
};

// A pipe of the default 64 KiB wakes its reader and its writer every
// 64 KiB; batches run fastest through 1 MiB, the buffer's pieces through
// 256 KiB.
TEST(PlanRun, PipesWidenedForTheWay)
{
	const std::vector<WidthCase> cases = {
	    {"batches through pipes", pipe_end(), pipe_end(), 1000, {1 << 20, 1 << 20}},
	    {"the buffer through pipes", pipe_end(), pipe_end(), large, {256 << 10, 256 << 10}},
	    {"a pipe into a file", pipe_end(), regular_file(2), large, {256 << 10, 0}},
	    {"a file into a pipe", regular_file(1), pipe_end(), 1000, {0, 1 << 20}},
	    {"between files", regular_file(1), regular_file(2), large, {0, 0}},
	    {"a socket to a socket", socket_of(SOCK_STREAM), socket_of(SOCK_STREAM), 1000,
		{0, 0}},
	    {"pipes on FreeBSD, without the call", pipe_end(), pipe_end(), 1000, {0, 0},
		freebsd_offers},
	};

	for (const WidthCase &c : cases) {
		const PipeWidths widths = plan(c.input, c.output, c.chunk_size, c.offers).pipes;

		EXPECT_EQ(widths.input, c.widths.input) << c.name;
		EXPECT_EQ(widths.output, c.widths.output) << c.name;
	}
}

// Linux's f_type of each file system (linux/magic.h), and FreeBSD's statfs
// as each mount answers it: f_fstypename as mount -p shows it, f_flags
// with or without MNT_LOCAL.
struct LateFailureCase {
	std::string name;
	Descriptor file;
	StatfsTells tells;
	bool may_fail_late;
};

Descriptor on_linux(std::uint64_t kind)
{
	Descriptor file = regular_file(2);

	file.file_system = kind;
	return file;
}

Descriptor on_freebsd(std::uint64_t flags)
{
	Descriptor file = regular_file(2);

	file.mount_flags = flags;
	return file;
}

TEST(MayFailLate, NetworkAndFuseFileSystems)
{
	constexpr std::uint64_t local = 0x1000;	       // MNT_LOCAL
	constexpr std::uint64_t other_flags = 0x10000018; // MNT_NOSUID | MNT_NOEXEC | ...
	const std::vector<LateFailureCase> cases = {
	    {"nfs", on_linux(0x6969), StatfsTells::file_system_kind, true},
	    {"fuse (sshfs, the tests' own)", on_linux(0x65735546), StatfsTells::file_system_kind,
		true},
	    {"smb", on_linux(0x517b), StatfsTells::file_system_kind, true},
	    {"cifs", on_linux(0xff534d42), StatfsTells::file_system_kind, true},
	    {"smb2", on_linux(0xfe534d42), StatfsTells::file_system_kind, true},
	    {"9p", on_linux(0x01021997), StatfsTells::file_system_kind, true},
	    {"ceph", on_linux(0x00c36400), StatfsTells::file_system_kind, true},
	    {"afs", on_linux(0x5346414f), StatfsTells::file_system_kind, true},
	    {"kafs", on_linux(0x6b414653), StatfsTells::file_system_kind, true},
	    {"coda", on_linux(0x73757245), StatfsTells::file_system_kind, true},
	    {"ext4", on_linux(0xef53), StatfsTells::file_system_kind, false},
	    {"xfs", on_linux(0x58465342), StatfsTells::file_system_kind, false},
	    {"btrfs", on_linux(0x9123683e), StatfsTells::file_system_kind, false},
	    {"tmpfs", on_linux(0x01021994), StatfsTells::file_system_kind, false},
	    {"overlay", on_linux(0x794c7630), StatfsTells::file_system_kind, false},
	    {"fstatfs failed", on_linux(0), StatfsTells::file_system_kind, false},
	    {"fusefs.sshfs", on_freebsd(other_flags), StatfsTells::mount_flags, true},
	    {"fusefs", on_freebsd(0), StatfsTells::mount_flags, true},
	    {"nfs", on_freebsd(other_flags), StatfsTells::mount_flags, true},
	    {"smbfs", on_freebsd(0), StatfsTells::mount_flags, true},
	    {"nullfs over nfs, in a jail", on_freebsd(other_flags), StatfsTells::mount_flags,
		true},
	    {"nullfs over ufs", on_freebsd(local | other_flags), StatfsTells::mount_flags, false},
	    {"ufs", on_freebsd(local), StatfsTells::mount_flags, false},
	    {"zfs", on_freebsd(local | 0x10), StatfsTells::mount_flags, false},
	    {"tmpfs", on_freebsd(local | other_flags), StatfsTells::mount_flags, false},
	    // A Linux kind means nothing where the mount's flags tell, and
	    // where statfs tells nothing no file is synced.
	    {"a mount's flags where the kind tells", on_freebsd(0),
		StatfsTells::file_system_kind, false},
	    {"nfs without the call", on_linux(0x6969), StatfsTells::nothing, false},
	};

	for (const LateFailureCase &c : cases)
		EXPECT_EQ(may_fail_late(c.file, c.tells), c.may_fail_late) << c.name;
}

// Only a regular file is synced: a pipe or a device reports at its write.
TEST(PlanRun, SyncedAtCloseOnlyWhereAFileMayFailLate)
{
	EXPECT_TRUE(plan(pipe_end(), on_linux(0x6969)).writes.sync_at_close);
	EXPECT_FALSE(plan(pipe_end(), on_linux(0xef53)).writes.sync_at_close);
	EXPECT_TRUE(plan(pipe_end(), on_freebsd(0), large, freebsd_offers).writes.sync_at_close);
	EXPECT_FALSE(plan(pipe_end(), on_freebsd(0x1000), large,
	    freebsd_offers).writes.sync_at_close);
	EXPECT_FALSE(plan(regular_file(1), pipe_end(), large, freebsd_offers).writes.sync_at_close);
	EXPECT_FALSE(plan(pipe_end(), device(S_IFBLK, 0x700, 5), large,
	    freebsd_offers).writes.sync_at_close);
}

} // namespace
