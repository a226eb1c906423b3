// Loopback figures of the agent tool, over TLS (the agent's own ECDSA
// certificate, ECDHE-ECDSA-AES128-GCM-SHA256) to the built host, from a
// libZyn session client, each beside its outside reference in the same run:
//   - download MB/s of a 1 GiB file in 64 MiB ranges and the agent's peak
//     resident size above idle (in ranges), beside the same file from
//     `openssl s_server -WWW` (same certificate and suite) fetched by curl;
//   - upgrade upload MB/s of 256 MiB in 4 MiB chunks (its hash does not
//     match, so nothing is started; the bytes are written and hashed all the
//     same), beside the download rate and `sha1sum` of the same bytes;
//   - "agent_tool_raw_enumerate" entries per second on 100,000 entries and
//     system calls per entry (`strace -c`), beside
//     `find -maxdepth 1 -printf` of the same facts;
//   - network-test MB/s each way with 1 MiB blocks.
// Medians of three runs. With ZYN_BENCH_BRIEF (the test suite's run) the
// sizes shrink to a few MiB and a thousand entries, once each.

#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "AgentHost.h"
#include "ZynTest/Bytes.h"

namespace
{
using namespace AgentBench;
typedef std::chrono::steady_clock Clock;

// Only the presence of the variable counts, so even an empty value selects the brief run.
bool Brief()
{
    return std::getenv("ZYN_BENCH_BRIEF") != nullptr;
}

// Repeats inside each benchmark's single iteration. In the brief run each median is taken over one
// figure.
int Runs()
{
    return Brief() ? 1 : 3;
}

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The host, stopped when the program ends.
Host& GetHost()
{
    // Built on the first call, which the benchmarks make before they start their own clocks, so
    // starting the host is in no rate.
    static Host host;
    return host;
}

// The host's session, made once.
YSession& GetSession()
{
    // The pointer is never deleted, so no session destructor runs at program exit, when the static
    // Host is torn down. Ready(GetHost()) also makes sure that the host exists before the session.
    static boost::shared_ptr<YSession>* session = new boost::shared_ptr<YSession>(Ready(GetHost()));
    return **session;
}

// Fills the file by repeating one random 1 MiB block, so memory use does not grow with the size: 1
// GiB takes 1024 writes, the brief 8 MiB takes 8. The loop ends at the first write that is not
// complete.
void WriteRandomFile(const std::string& path, unsigned long long size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string block = ZynTest::RandomBytes(1 << 20, 7);
    for (unsigned long long done = 0; done < size;)
    {
        const std::size_t n =
            static_cast<std::size_t>(std::min<unsigned long long>(block.size(), size - done));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n))
            break;
        done += n;
    }
    ::close(fd);
}

// A program started in a directory, stopped with SIGTERM.
class Background
{
public:
    // The child leaves through _exit when a step fails, so it never runs the exit handlers and
    // static destructors it inherited from the parent, among them the one of the static Host.
    Background(const std::vector<std::string>& argv, const std::string& directory)
    {
        m_pid = ::fork();
        if (m_pid == 0)
        {
            // The directory matters to `openssl s_server -WWW`, which looks up requested files
            // relative to its working directory. The change has to come before the exec.
            if (::chdir(directory.c_str()) != 0)
                ::_exit(127);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // execvp takes pointers to writable strings, so the child works on a copy that stays
            // alive until the new program replaces it.
            std::vector<std::string> args(argv);
            std::vector<char*> pointers = ZynTest::Detail::ArgumentPointers(args);
            ::execvp(pointers[0], pointers.data());
            ::_exit(127);
        }
    }
    // Blocks until the child has exited, so no zombie is left and whatever the program writes
    // while ending is complete once the object is gone.
    ~Background()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    // Lets a caller send a signal of its own before the destructor's SIGTERM, as the strace step
    // of BM_RawEnumerate does with SIGINT.
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// The "total" calls of an `strace -c` summary.
double StraceCalls(const std::string& summary)
{
    for (const std::string& line : ZynTest::Lines(summary))
        if (line.find(" total") != std::string::npos)
        {
            std::istringstream fields(line);
            std::vector<std::string> words;
            std::string word;
            while (fields >> word)
                words.push_back(word);
            // percent, seconds, [usecs/call,] calls, [errors,] "total"
            if (words.size() >= 4)
                return std::stod(words[words.size() >= 5 ? 3 : 2]);
        }
    // Without a total line, as with an empty summary, the count is 0 and the per-entry figure
    // reads 0 too.
    return 0;
}

// Must stay a multiple of RangeSize(), because BM_Download expects every range to come back full:
// 1 GiB / 64 MiB gives 16 ranges, 8 MiB / 2 MiB gives 4.
unsigned long long FileSize()
{
    return Brief() ? (8ULL << 20) : (1ULL << 30);
}

// Serves both as the length of one request and as the unit in which the peak memory is reported.
unsigned long long RangeSize()
{
    return Brief() ? (2ULL << 20) : (64ULL << 20);
}

// The agent's download rate, in MB/s (a median), also for the upgrade's
// comparison.
double s_downloadRate = 0;

// Downloads the file range by range over the shared session, then has curl fetch it from s_server.
// It also leaves its median in s_downloadRate, which BM_UpgradeUpload and BM_NetworkTest read;
// when a filter leaves this benchmark out, they find 0 there.
void BM_Download(benchmark::State& state)
{
    Host& host = GetHost();
    YSession& session = GetSession();
    // The database directory: "log" serves only the agent's own log files.
    const std::string file = host.Path("database") + "/bench.bin";
    WriteRandomFile(file, FileSize());
    std::vector<double> rates;
    double peakRanges = 0;
    for (auto _ : state)
    {
        // The benchmark is registered with one iteration, so the repeats for the median are made
        // here and timed by hand.
        for (int run = 0; run < Runs(); ++run)
        {
            // The idle size is read and the peak reset before every run, so that the high-water
            // mark read afterwards belongs to this run and not to an earlier one.
            const long long idle = host.StatusKb("VmRSS");
            host.ResetPeak();
            const Clock::time_point start = Clock::now();
            // One range is in flight at a time: the next request goes out only after the previous
            // reply, so the rate includes a round trip per range.
            for (unsigned long long offset = 0; offset < FileSize(); offset += RangeSize())
            {
                Zyn::JSON::YObject params;
                params.Set<Zyn::YString>("path_type", "database");
                params.Set<Zyn::YString>("file_path", "bench.bin");
                params.Set<unsigned long long>("offset", offset);
                params.Set<unsigned long long>("length", RangeSize());
                // A reply of another size marks the benchmark as failed, but SkipWithError does
                // not leave the loop, so the remaining ranges are still requested.
                const YCommand::Ptr reply = Call(session, "agent_tool_download", params);
                if (Result(reply).Get<Heap>("file_data", 15).Size() != RangeSize())
                    state.SkipWithError("short range");
            }
            // MB means 10^6 bytes: 1 GiB is 1073.7 MB, so a run of 2 seconds counts as 536.9 MB/s.
            rates.push_back(FileSize() / 1e6 / Seconds(start));
            // The status figures are in kB, hence the factor 1024. A peak 131072 kB above idle is
            // 134217728 bytes, which is 2 ranges of 64 MiB. The largest run is kept, not the
            // median.
            peakRanges =
                std::max(peakRanges, (host.StatusKb("VmHWM") - idle) * 1024.0 / RangeSize());
        }
    }
    s_downloadRate = Median(rates);

    // The same file from openssl s_server -WWW with the agent's certificate
    // and suite, fetched by curl.
    const unsigned short port = ZynTest::FreePort();
    // Lives until the function returns, so it is still serving during all curl runs.
    Background server({"openssl", "s_server", "-WWW", "-quiet", "-tls1_2", "-accept",
                       std::to_string(port), "-cert", host.CertPath(), "-key", host.KeyPath(),
                       "-cipher", kSuite},
                      host.Path("database"));
    std::vector<double> curlRates;
    if (WaitForPort(port))
        for (int run = 0; run < Runs(); ++run)
        {
            // -k accepts the agent's certificate without a known issuer. The body is discarded and
            // -w prints just the two figures parsed below. time_total includes connecting and the
            // TLS handshake, whereas the agent's session was already open when its clock started.
            const ZynTest::ProgramResult fetched =
                ZynTest::RunProgram({"curl", "-sk", "--tlsv1.2", "--ciphers", kSuite, "-o",
                                     "/dev/null", "-w", "%{size_download} %{time_total}",
                                     "https://127.0.0.1:" + std::to_string(port) + "/bench.bin"});
            std::istringstream figures(fetched.output);
            double bytes = 0;
            double seconds = 0;
            figures >> bytes >> seconds;
            // Output that cannot be parsed leaves both figures 0, and an error page has another
            // length, so neither is taken for a rate.
            if (bytes != FileSize() || seconds <= 0)
                state.SkipWithError("curl did not fetch the file");
            else
                curlRates.push_back(bytes / 1e6 / seconds);
        }
    ::unlink(file.c_str());
    state.counters["agent_MB_per_s"] = s_downloadRate;
    state.counters["s_server_curl_MB_per_s"] = Median(curlRates);
    state.counters["ratio"] = Median(curlRates) > 0 ? s_downloadRate / Median(curlRates) : 0;
    state.counters["peak_above_idle_ranges"] = peakRanges;
}
// Keep this registration ahead of the upload and network benchmarks: they run in the order
// registered and compare themselves with the rate stored here.
BENCHMARK(BM_Download)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each run goes through a whole upgrade exchange: the start call yields a lock_id, every data call
// and the end call carry it, and the end call is expected to be refused.
void BM_UpgradeUpload(benchmark::State& state)
{
    Host& host = GetHost();
    YSession& session = GetSession();
    // 256 MiB in 4 MiB chunks makes 64 data calls, the brief 4 MiB in 1 MiB chunks makes 4.
    const unsigned long long total = Brief() ? (4ULL << 20) : (256ULL << 20);
    const unsigned long long chunk = Brief() ? (1ULL << 20) : (4ULL << 20);
    const std::string bytes = ZynTest::RandomBytes(static_cast<std::size_t>(total), 11);
    std::vector<double> rates;
    for (auto _ : state)
    {
        for (int run = 0; run < Runs(); ++run)
        {
            // The clock covers the start and end calls as well as the data, and also the copying
            // of each chunk out of the buffer.
            const Clock::time_point start = Clock::now();
            Zyn::JSON::YObject force;
            force.Set<bool>("force_upgrade", true);
            const YCommand::Ptr started = Call(session, "agent_tool_upgrade_start", force);
            const Zyn::YString lock = Result(started).Get<Zyn::YString>("lock_id", 15);
            for (unsigned long long at = 0; at < total; at += chunk)
            {
                Zyn::JSON::YObject params;
                params.Set<Zyn::YString>("lock_id", lock);
                params.Set<Heap>("binary", Bytes(bytes.substr(at, chunk)));
                Call(session, "agent_tool_upgrade_data", params);
            }
            Zyn::JSON::YObject end;
            end.Set<Zyn::YString>("lock_id", lock);
            end.Set<Zyn::YString>("hash", std::string(40, '0'));
            try
            {
                // The refusal arrives as a YError, which is the normal path here. Returning
                // without one means that the hash was accepted, and fails the benchmark.
                Call(session, "agent_tool_upgrade_end", end);
                state.SkipWithError("a hash that cannot match was accepted");
            }
            catch (const Zyn::Exception::YError&)
            {
            }
            rates.push_back(total / 1e6 / Seconds(start));
        }
    }
    // sha1sum of the same bytes, from the page cache.
    const std::string file = host.Dir() + "/upload.bin";
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before sha1sum reads it.
        std::ofstream(file, std::ios::binary) << bytes;
    }
    std::vector<double> sums;
    for (int run = 0; run < Runs(); ++run)
    {
        // Includes starting the sha1sum process, which weighs more on the few MiB of the brief
        // run.
        const Clock::time_point start = Clock::now();
        ZynTest::RunProgram({"sha1sum", file});
        sums.push_back(total / 1e6 / Seconds(start));
    }
    ::unlink(file.c_str());
    // An upload can be no faster than the slower of its two references. With sha1sum at 500 MB/s
    // and downloads at 800, an upload of 400 gives a ratio of 0.8. When no download was measured,
    // 1e300 keeps it out of the minimum.
    const double slower = std::min(Median(sums), s_downloadRate > 0 ? s_downloadRate : 1e300);
    state.counters["agent_MB_per_s"] = Median(rates);
    state.counters["sha1sum_MB_per_s"] = Median(sums);
    state.counters["download_MB_per_s"] = s_downloadRate;
    state.counters["ratio_to_slower"] = slower > 0 ? Median(rates) / slower : 0;
}
BENCHMARK(BM_UpgradeUpload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Lists one flat directory through the agent and through find, first timed without tracing, then
// once each under strace for the call counts, so that the tracing does not slow the timed runs.
void BM_RawEnumerate(benchmark::State& state)
{
    Host& host = GetHost();
    YSession& session = GetSession();
    const int entries = Brief() ? 1000 : 100000;
    const std::string dir = host.Dir() + "/listed";
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < entries; ++i)
    {
        const std::string name = dir + "/entry-" + std::to_string(i);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // Entries 0, 7, 14 and so on get 10 bytes and the others stay empty, so the listed sizes
        // differ. In the brief run that is 143 of 1000 files.
        if (i % 7 == 0 && ::write(fd, "some bytes", 10) != 10)
            state.SkipWithError("write failed");
        ::close(fd);
    }
    Zyn::JSON::YObject params;
    params.Set<Zyn::YString>("path_type", "absolute");
    params.Set<Zyn::YString>("file_path", dir);
    params.Set<Zyn::YString>("glob_descriptor", "*");
    std::vector<double> rates;
    for (auto _ : state)
    {
        for (int run = 0; run < Runs(); ++run)
        {
            const Clock::time_point start = Clock::now();
            const YCommand::Ptr reply = Call(session, "agent_tool_raw_enumerate", params);
            // Taken before the reply is examined, so counting the children is not part of the
            // time.
            const double seconds = Seconds(start);
            if (Result(reply).Get<Zyn::JSON::YArray>("path_children", 15).size() !=
                static_cast<std::size_t>(entries))
                state.SkipWithError("short listing");
            rates.push_back(entries / seconds);
        }
    }
    std::vector<double> findRates;
    for (int run = 0; run < Runs(); ++run)
    {
        const Clock::time_point start = Clock::now();
        // find also prints the directory itself, one line more than the entries the rate is based
        // on. Its time includes starting the process.
        ZynTest::RunProgram({"find", dir, "-maxdepth", "1", "-printf", "%p %y %s\n"});
        findRates.push_back(entries / Seconds(start));
    }
    // System calls per entry: the agent's threads (strace attached) over one
    // listing, and find's whole run.
    const std::string summary = host.Dir() + "/strace.txt";
    double agentCalls = 0;
    {
        // -f with -p follows all threads of the running host. The enclosing block matters: its end
        // destroys this object, which waits for strace to exit, and only then is the summary read.
        Background strace({"strace", "-c", "-f", "-o", summary, "-p", std::to_string(host.Pid())},
                          host.Dir());
        // Gives strace time to attach, since calls the host makes before that are not counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        Call(session, "agent_tool_raw_enumerate", params);
        ::kill(strace.Pid(), SIGINT);
    }
    agentCalls = StraceCalls(ReadText(summary));
    // Overwrites the same summary file, so the agent's count has to be read before this. The total
    // includes find's own startup calls, which weigh less the more entries there are.
    ZynTest::RunProgram({"strace", "-c", "-f", "-o", summary, "find", dir, "-maxdepth", "1",
                         "-printf", "%p %y %s\n"});
    const double findCalls = StraceCalls(ReadText(summary));
    ZynTest::RunProgram({"rm", "-rf", dir});
    state.counters["agent_entries_per_s"] = Median(rates);
    state.counters["find_entries_per_s"] = Median(findRates);
    state.counters["ratio"] = Median(rates) / Median(findRates);
    // The count takes in whatever else the host did while strace was attached, not just the
    // listing.
    state.counters["agent_syscalls_per_entry"] = agentCalls / entries;
    state.counters["find_syscalls_per_entry"] = findCalls / entries;
}
BENCHMARK(BM_RawEnumerate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Measures each direction alone: upstream sends the blocks and asks for no packets back,
// downstream sends an empty array and asks for the same number of blocks.
void BM_NetworkTest(benchmark::State& state)
{
    YSession& session = GetSession();
    const int blocks = Brief() ? 4 : 256;
    const Heap block(1 << 20);
    std::vector<double> up;
    std::vector<double> down;
    for (auto _ : state)
    {
        for (int run = 0; run < Runs(); ++run)
        {
            Zyn::JSON::YArray array;
            for (int i = 0; i < blocks; ++i)
            {
                Zyn::JSON::YObject element;
                element.Set<Heap>("data", Heap(block));
                array.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(element)));
            }
            Zyn::JSON::YObject upstream;
            upstream.Set<Zyn::JSON::YArray>("upstream_data_array", std::move(array));
            upstream.Set<Zyn::YString>("packet_count", "0");
            upstream.Set<Zyn::YString>("packet_size", "0");
            // Started after the array has been built, so filling the request is not timed. 256
            // blocks are 268.4 MB, so half a second gives 536.9 MB/s.
            Clock::time_point start = Clock::now();
            Call(session, "agent_tool_network_test", upstream);
            up.push_back(blocks * double(1 << 20) / 1e6 / Seconds(start));

            Zyn::JSON::YObject downstream;
            downstream.Set<Zyn::JSON::YArray>("upstream_data_array", Zyn::JSON::YArray());
            downstream.Set<Zyn::YString>("packet_count", std::to_string(blocks));
            downstream.Set<Zyn::YString>("packet_size", std::to_string(1 << 20));
            start = Clock::now();
            const YCommand::Ptr reply = Call(session, "agent_tool_network_test", downstream);
            down.push_back(blocks * double(1 << 20) / 1e6 / Seconds(start));
            if (Result(reply).Get<Zyn::JSON::YArray>("downstream_data_array", 15).size() !=
                static_cast<std::size_t>(blocks))
                state.SkipWithError("short downstream");
        }
    }
    state.counters["up_MB_per_s"] = Median(up);
    state.counters["down_MB_per_s"] = Median(down);
    state.counters["download_MB_per_s"] = s_downloadRate;
    // Without a download rate the two ratio counters are left out altogether, which avoids a
    // division by zero.
    if (s_downloadRate > 0)
    {
        state.counters["up_ratio"] = Median(up) / s_downloadRate;
        state.counters["down_ratio"] = Median(down) / s_downloadRate;
    }
}
BENCHMARK(BM_NetworkTest)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace
