// The ledger's promises on both back ends (hard IDs, station names, faults, the schema), and the
// station with a ledger through korvofw-sim: its rows, device memories and output must agree.
#include "ledger_fixture.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

using namespace ledger;

using Ledgers = LedgerTest;

// What korvofw-ledger init (call 0), a station (1) or a report (2) says when it is refused.
static std::string refused(const std::string& location, int call) {
    std::unique_ptr<Ledger> led = make_ledger(location, "st-1", "default");
    std::string why, said;
    int rc = call == 0 ? led->init(said, why) : call == 1 ? led->open(why) : led->open_read(why);
    return rc == -1 ? why : "not refused";
}

TEST_P(Ledgers, HandsOutTheLowestFreeIdAndNeverAUsedOne) {
    std::unique_ptr<Ledger> a = station("st-a", "a"), b = station("st-b", "b");
    enum Settle { USE, RELEASE, KEEP };
    struct Step {
        Ledger* led;
        int from, expected;
        Settle settle;
    };
    const Step steps[] = {
        {a.get(), 10, 10, USE},   //
        {a.get(), 20, 20, KEEP},  // in flight
        {a.get(), 20, 21, USE},   // a reserved one is not handed out
        {a.get(), 5, 5, RELEASE}, // the lowest at or above `from`, below the others
        {a.get(), 5, 5, USE},     // released, it is the next one
        {a.get(), 5, 6, USE},     // a used one never comes again
        {b.get(), 10, 10, USE},   // another pool has IDs of its own
    };
    Attempt kept;
    for (const Step& s : steps) {
        Attempt at = take(*s.led, s.from);
        EXPECT_EQ(at.hard_id, s.expected) << "from " << s.from;
        if (s.settle == KEEP)
            kept = at;
        else
            finish(*s.led, at, s.settle == USE ? ID_USED : ID_RELEASED);
    }
    int next = 0, left = 0;
    std::string error;
    ASSERT_EQ(b->peek(10, next, left, error), 0) << error;
    EXPECT_EQ(std::to_string(next) + " " + std::to_string(left), "11 8181") << "b's own pool";
    finish(*a, kept, ID_RELEASED);
    Attempt beyond;
    EXPECT_EQ(a->begin(beyond, HARD_ID_LAST + 1, error), NO_ID_LEFT) << error;
    EXPECT_EQ(take(*a, 20).hard_id, 20) << "released after its neighbours were used: next again";
}

TEST_P(Ledgers, MarksOnlyWhatItsOwnStationLeftInFlight) {
    {
        std::unique_ptr<Ledger> st1 = station("st-1");
        finish(*st1, take(*st1, 1), ID_USED);
        take(*st1, 1, 2);
        take(*st1, 0, 3); // no hard ID asked
    }                     // the station stops with two attempts open
    std::unique_ptr<Ledger> st2 = station("st-2");
    Attempt other = take(*st2, 1, 4);
    std::unique_ptr<Ledger> again = station("st-1"); // its name was freed when it stopped

    std::string states;
    for (const AttemptRow& r : rows())
        states += r.state + "/" + r.id_state + " ";
    EXPECT_EQ(states, "ok/used interrupted/uncertain interrupted/ started/reserved ");
    EXPECT_EQ(take(*again, 1, 5).hard_id, 4) << "1 used, 2 uncertain, 3 in flight at st-2";
    finish(*st2, other, ID_RELEASED);
    EXPECT_EQ(take(*st2, 1, 6).hard_id, 3) << "st-2's ID stayed in flight: released, it is free";
}

// PostgreSQL: a session the server ended (restarted, say) is replaced by a new connection; a
// transaction left open elsewhere on the pool's lock refuses the device after the lock's bound.
// SQLite: another program holds the write lock past the busy time-out. The failed call says so;
// the next connects again (PostgreSQL: the retry did), takes the name again and marks nothing.
TEST_P(Ledgers, TheCallAfterAFailedOneConnectsAgain) {
    std::unique_ptr<Ledger> led = station("st-1");
    Attempt in_flight = take(*led, 1), blocked;
    std::string error, said;
    if (GetParam() == POSTGRES) {
        raw_sql(location, "SELECT pg_terminate_backend(pid, 30000) FROM pg_stat_activity "
                          "WHERE application_name = 'korvofw' AND datname = current_database()");
        EXPECT_EQ(take(*led, 1, 2).hard_id, 2);
        PGconn* other = PQconnectdb(location.c_str());
        PQclear(PQexec(other, "SELECT pg_advisory_lock(19271, hashtext('default'))"));
        EXPECT_EQ(led->begin(blocked, 1, error), -1);
        PQfinish(other);
        said = "locking the pool: ERROR:  canceling statement due to lock timeout";
        EXPECT_TRUE(has(error, "; another session held what the station needs locked")) << error;
    } else {
        sqlite3* other = nullptr;
        sqlite3_open_v2(location.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(led->begin(blocked, 1, error), -1);
        sqlite3_close(other);
        said = "writing the device's row: database is locked";
        EXPECT_EQ(take(*led, 1, 2).hard_id, 2);
    }
    said = "ledger " + shown_location(location) + ": " + said;
    EXPECT_EQ(error.substr(0, said.size()), said);
    finish(*led, in_flight, ID_USED);
    std::vector<AttemptRow> all = rows();
    ASSERT_EQ(all.size(), 2u) << "the failed begin wrote nothing";
    EXPECT_EQ(all[0].id_state, "used") << "not marked uncertain when connecting again";
    std::unique_ptr<Ledger> twin = make_ledger(location, "st-1", "default");
    EXPECT_EQ(twin->open(error), -1) << "the name is held again";
}

// No ledger (SQLite: no file; PostgreSQL: no tables): stations and reports are refused, creating
// nothing; init creates it (SQLite: mode 0660 whatever the umask, WAL) and changes no existing one.
TEST_P(Ledgers, IsCreatedByInitAlone) {
    const bool lite = GetParam() == SQLITE;
    if (lite)
        location = scratch.path("new.db");
    else
        raw_sql(location, "DROP TABLE hard_ids; DROP TABLE attempts; DROP TABLE meta");
    const std::string shown = "ledger " + shown_location(location);
    const std::string why = lite ? ": opening it: No such file or directory"
                                 : ": reading its schema: the database holds no ledger yet";
    for (int call : {1, 2})
        EXPECT_EQ(refused(location, call), shown + why + "; create it first with: korvofw-ledger " +
                                               shown_location(location) + " init");
    EXPECT_TRUE(lite ? !std::filesystem::exists(location)
                     : raw_sql(location, "SELECT to_regclass('meta')").empty());
    mode_t mask = umask(0077);
    ProcessResult made = run_process({KORVOFW_LEDGER_BIN, location, "init"});
    umask(mask);
    EXPECT_EQ(made.out, shown + ": created " +
                            (lite ? "the SQLite file (mode 0660, WAL) with the ledger's tables"
                                  : "the ledger's tables in the database") +
                            ", schema version 4\n")
        << made.err;
    struct stat st {};
    EXPECT_TRUE(!lite || (stat(location.c_str(), &st) == 0 && (st.st_mode & 0777) == 0660 &&
                          raw_sql(location, "PRAGMA journal_mode") == "wal"));
    std::unique_ptr<Ledger> led = station("st-1");
    take(*led, 5);
    ProcessResult again = run_process({KORVOFW_LEDGER_BIN, location, "init"});
    EXPECT_EQ(again.out, shown + " exists already (schema version 4): nothing changed\n");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].id_state, "reserved");
}

TEST_P(Ledgers, ALedgerOfANewerOrNoSchemaVersionIsRefused) {
    EXPECT_EQ(raw_sql(location, "SELECT value FROM meta WHERE key = 'schema_version'"), "4");
    const std::pair<const char*, const char*> versions[] = {
        {"5", "5"}, {"0", "unknown"}, {"3x", "unknown"}};
    for (const auto& v : versions) {
        raw_sql(location, "UPDATE meta SET value = '" + std::string(v.first) +
                              "' WHERE key = 'schema_version'");
        const std::string said = ": reading its schema: its schema version is " +
                                 std::string(v.second) +
                                 ", this program knows version 4; use the korvofw release that "
                                 "wrote this ledger, or a newer one";
        for (int call : {0, 1, 2})
            EXPECT_EQ(refused(location, call), "ledger " + shown_location(location) + said)
                << v.first << " " << call;
    }
}

LEDGER_ON_BOTH_BACK_ENDS(Ledgers);

TEST(Text, LocationsAreShownWithoutTheirPassword) {
    const std::pair<const char*, const char*> locations[] = {
        {"postgresql://line:s3cret@db.example:5433/korvo",
         "postgresql://line@db.example:5433/korvo"},
        {"postgres://line:p%40ss@db/k?sslmode=require", "postgres://line@db/k?sslmode=require"},
        {"postgresql://line:a/b@c@db/k", "postgresql://line@db/k"},
        {"postgresql:///k?user=line&password=s3cret&sslmode=verify-full",
         "postgresql:///k?user=line&sslmode=verify-full"},
        {"postgresql:///k?password=s3cret", "postgresql:///k"},
        {"postgresql://:s3cret@/k?host=/run/pg", "postgresql://@/k?host=/run/pg"},
    };
    for (const auto& l : locations)
        EXPECT_EQ(shown_location(l.first), l.second);
    EXPECT_EQ(without_password("failed for p@ss and p%40ss", "postgres://u:p%40ss@h/d"),
              "failed for *** and ***");
    // libpq takes the user information to end at the first '@', and the rest for the host.
    EXPECT_EQ(without_password("host name \"ss@host\", \"b@c@db\"", "postgres://u:a@b@c@db/k"),
              "host name \"ss@host\", \"***@db\"");
    EXPECT_EQ(without_password("host name \"ss@host\"", "postgres://u:p@ss@host/db"),
              "host name \"***@host\"");
}

// What is neither a file nor a server is refused by every way in, and nothing is created.
TEST(Text, LocationsThatHoldNoLedgerAreRefused) {
    ScratchDir dir;
    std::filesystem::current_path(dir.dir);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    const std::string taken = "; give an SQLite file path (such as /var/lib/korvofw/line.db) or "
                              "a postgresql:// URI (such as postgresql://korvo@db.line/korvofw)";
    const std::string not_file = ", not a file; give the path of the line's ledger file";
    const std::pair<std::string, std::string> cases[] = {
        {":memory:", "\":memory:\" is a database in memory, gone when the program ends" + taken},
        {"file:l.db?mode=rwc", "SQLite \"file:\" URIs are not taken" + taken},
        {"host=db password=s3cret", "connection parameters (key=value) are not taken" + taken},
        {"fifo", "it is a FIFO" + not_file},
        {dir.dir, "it is a directory" + not_file},
        {"/dev/null", "it is a character device" + not_file}};
    for (const auto& c : cases)
        for (int call = 0; call < 3; ++call)
            EXPECT_EQ("ledger " + (c.first[0] == 'h' ? "host=db" : c.first) +
                          ": opening it: " + c.second,
                      refused(c.first, call));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1) << "only the FIFO";
    EXPECT_TRUE(has(init_ledger("line=1.db"), "created")) << "a file name may hold '='";
}

TEST(Text, CsvTextThatASpreadsheetWouldRunIsMarkedAsText) {
    const std::pair<const char*, const char*> fields[] = {
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"a=b", "a=b"},
        {"", ""}};
    for (const auto& f : fields)
        EXPECT_EQ(csv_field(f.first), f.second);
}

// The station's connection probes an idle server, so that it finds a vanished one within a
// minute: a listener on the loopback sees the station's socket, whose options this process reads.
TEST(PgConnection, ProbesTheServerWithinAMinute) {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}}, end{};
    socklen_t size = sizeof at;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), size) | listen(server, 1), 0);
    getsockname(server, reinterpret_cast<sockaddr*>(&at), &size);
    std::string uri = "postgresql://k@127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/k",
                error;
    std::thread station([&] { make_ledger(uri, "st-1", "default")->open(error); });
    int peer = accept(server, reinterpret_cast<sockaddr*>(&at), &size); // `at`: the station's end
    std::string options;
    for (int fd = 0; fd < 1024; ++fd) {
        int idle = 0, interval = 0, count = 0;
        socklen_t n = sizeof end;
        if (fd != peer && getsockname(fd, reinterpret_cast<sockaddr*>(&end), &n) == 0 &&
            end.sin_family == AF_INET && end.sin_port == at.sin_port &&
            getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &(n = sizeof idle)) == 0 &&
            getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &n) == 0 &&
            getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &n) == 0)
            options =
                std::to_string(idle) + " " + std::to_string(interval) + " " + std::to_string(count);
    }
    close(server); // refused from now on: libpq gives up at once
    close(peer);
    station.join();
    EXPECT_EQ(options, "30 10 3") << "idle s, interval s, probes";
    EXPECT_TRUE(has(error, ": connecting: ")) << error;
}

namespace {

constexpr size_t RECORD_SIZE = 80;
// SHA-256 of the image programmed, tests/data/avr/blink.bin (414 bytes).
const char BLINK_SHA256[] = "38e0363297fac803ccccf921afd521aa81afceaa2bb1417a0eba6ecae2cb9863";
const char PARSED[] = "Parsed firmware file: fw.hex : v  414 bytes\n";

class StationLedger : public LedgerTest {
  protected:
    // A run of blink (fw.hex) from hard ID 0x1FFD, devices in out<n>/, stopped idle once played.
    ProcessResult run(const std::string& name, const std::string& scenario,
                      const std::string& kill = "", std::string ledger = "",
                      const std::vector<std::string>& ids = {"-I", "1FFD"}) {
        std::vector<std::string> args = {
            "-f",        "fw.hex", "-e",       "id.bin",
            "-r",        "0x8700", "--ledger", ledger.empty() ? location : ledger,
            "--station", name};
        args.insert(args.end(), ids.begin(), ids.end());
        return play("out" + std::to_string(++runs_), scenario, args,
                    kill.empty() ? std::vector<std::string>{}
                                 : std::vector<std::string>{"KORVOFW_SIM_KILL=" + kill});
    }
    int runs_ = 0;
};

} // namespace

TEST_P(StationLedger, RowsHardIdsAndRestarts) {
    ProcessResult first = run("st1", "device 1 1 port=1-1.4\nwait\ndevice 1 2 fault=stuck\nwait\n"
                                     "device 1 4 fault=busy\nwait\ndevice 1 3 fault=sigterm@5\n");
    ASSERT_EQ(first.status, 0) << first.err; // stopped in its last pass, which it ended first
    EXPECT_EQ(first.err.rfind("Device in use: bus 1, device 4 is held by another program", 0), 0u)
        << first.err;
    // The failing device's ID is handed out again: no gap. The ledger names the next ID.
    const std::string left = "Hard IDs left in pool default: ";
    const std::string books = "Updating id.bin\n\nnext unique ID (1FFE\n" + left + "2\n";
    for (const std::string& seen : {books + ".", "Abort ********** \n" + books,
                                    "next unique ID (1FFF\n" + left + "1\n\nStopped.\n"})
        EXPECT_TRUE(has(first.out, seen)) << seen;
    // Started again under its name (nothing to mark), killed in the flash phase of its next device.
    EXPECT_EQ(run("st1", "device 2 1\n", "request:5").signal, SIGKILL);
    EXPECT_EQ(run("st1", "device 2 2\n").err,
              "All hard IDs are used up; the device on bus 2, device 2 was not programmed. Stop "
              "the station: no hard ID is left to hand out\n");

    // state, hard ID and its state, bus-device, port, RXaddr, result, message
    const char* const want[] = {
        "ok 1ffd used 1-1 1-1.4 8700 0 programmed",
        "failed 1ffe released 1-2 1-2 8701 -2 Flash verification failed",
        "failed 1ffe released 1-4 1-4 8702 -10 In use by another program",
        "ok 1ffe used 1-3 1-3 8703 0 programmed",
        "interrupted 1fff uncertain 2-1 2-1 8700 0 ",
    };
    std::vector<AttemptRow> got = rows();
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t k = 0; k < got.size(); ++k) {
        const AttemptRow& r = got[k];
        char line[256];
        std::snprintf(line, sizeof line, "%s %x %s %d-%d %s %x %d %s", r.state.c_str(), r.hard_id,
                      r.id_state.c_str(), r.bus, r.devnum, r.port.c_str(), r.rxaddr, r.result,
                      r.message.c_str());
        EXPECT_EQ(line, std::string(want[k]));
        EXPECT_EQ(r.station + " " + r.pool + " " + r.part + " " + std::to_string(r.erase_ms) + " " +
                      r.flash_path + " " + r.image_sha256 + " " + std::to_string(r.image_length) +
                      " " + std::to_string(r.soft_id),
                  std::string("st1 default atxmega32a4u -1 fw.hex ") + BLINK_SHA256 + " 414 -1");
        EXPECT_TRUE(r.arrived_ms > 0 && r.ended_ms >= (r.finished() ? r.arrived_ms : 0)) << k;
        EXPECT_TRUE(r.result != -10 || r.flash_ms + r.eeprom_ms == 0) << "no pass began: " << k;
        EXPECT_TRUE(r.state == "ok" || r.record_written.empty()) << k;
        if (r.state != "ok")
            continue;
        // The record written is the device's EEPROM, with the row's hard ID, over erased memory.
        const Bytes eeprom =
            read_bytes(scratch.path("out1/1-" + std::to_string(r.devnum)) + ".eeprom");
        EXPECT_EQ(r.record_written, Bytes(eeprom.begin(), eeprom.begin() + RECORD_SIZE)) << k;
        EXPECT_EQ((eeprom[23] << 8 | eeprom[24]) >> 3, r.hard_id) << k;
        EXPECT_EQ(r.record_read, Bytes(RECORD_SIZE, 0xFF)) << k;
    }
}

TEST_P(StationLedger, ANameRunsOnceAndAnUnreachableLedgerStopsStartUp) {
    std::unique_ptr<Ledger> running = station("st1");
    take(*running, 1);
    ProcessResult second = run("st1", "device 1 1\n");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "ledger " + shown_location(location) +
                              ": taking the station name: a station named st1 is running on this "
                              "ledger; stop that station first, or give this one another name "
                              "(--station NAME)\n");
    EXPECT_EQ(second.out, PARSED); // and no device taken
    ASSERT_EQ(rows().size(), 1u) << "the refused station wrote nothing";
    EXPECT_EQ(rows()[0].id_state, "reserved") << "and marked nothing";
    running.reset();

    // No ledger there yet, or no server: refused, nothing created, no password shown.
    const std::string secret = "s3cr3t-pw";
    const std::string unreachable =
        GetParam() == SQLITE
            ? scratch.path("new.db")
            : "postgresql://korvo:" + secret + "@/line?host=" + scratch.path("nosocket");
    ProcessResult r = run("st1", "device 1 1\n", "", unreachable);
    EXPECT_EQ(r.status, 1);
    const std::string said = GetParam() == SQLITE
                                 ? ": opening it: No such file or directory; create it first with: "
                                   "korvofw-ledger " +
                                       unreachable + " init\n"
                                 : ": connecting: ";
    EXPECT_EQ(r.err.substr(0, r.err.find(said)) + said,
              "ledger " + shown_location(unreachable) + said);
    EXPECT_FALSE(std::filesystem::exists(scratch.path("new.db")));
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_EQ(r.out, PARSED);

    // From 100 hard IDs left on, every device says how many; with hard ID 0 none is handed out.
    ProcessResult near = run("st2", "device 1 1\nwait\ndevice 1 2\n", "", "", {"-I", "1F9A"});
    EXPECT_EQ(near.out.find("pool default: 101"), std::string::npos) << near.out;
    EXPECT_NE(near.out.find("Hard IDs left in pool default: 100\n"), std::string::npos);
    ASSERT_TRUE(run("st3", "device 1 1\n", "", "", {"-I", "0", "-s", "7"}).stopped); // 0: none
    const AttemptRow last = rows().back();
    EXPECT_EQ(last.state + " " + std::to_string(last.hard_id) + " [" + last.id_state + "] " +
                  std::to_string(last.soft_id),
              "ok -1 [] 7");
}

// Each row names the part the station programs and, when its pass erased the chip (--erase;
// always on protocol 1), the erase's time.
TEST_P(StationLedger, RowsNameThePartAndTheErase) {
    struct Case {
        std::vector<std::string> options;
        const char* scenario;
        const char* row; // state, part, and whether it has an erase time
    };
    const Case cases[] = {
        {{}, "device 1 1\n", "ok atxmega32a4u none"},
        {{"--erase"}, "device 1 2\n", "ok atxmega32a4u erased"},
        {{"--part", "atmega32u4"}, "device 1 3 part=atmega32u4\n", "ok atmega32u4 erased"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> options = {"-I", "0"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ProcessResult r = run("st1", c.scenario, "", "", options);
        ASSERT_TRUE(r.stopped) << r.out << r.err;
        const AttemptRow last = rows().back();
        EXPECT_EQ(last.state + " " + last.part + (last.erase_ms >= 0 ? " erased" : " none"), c.row);
    }
}

LEDGER_ON_BOTH_BACK_ENDS(StationLedger);

// A ledger that lost the row of the device in hand (a restored backup, a stale replica; here a
// trigger removes it) stops the station, with that device's outcome printed whole.
TEST_P(StationLedger, ALedgerThatLostItsRowsStopsTheStation) {
    const std::string lose = "DELETE FROM hard_ids WHERE row_id = NEW.row_id; DELETE FROM attempts "
                             "WHERE row_id = NEW.row_id;";
    if (GetParam() == SQLITE)
        raw_sql(location,
                "CREATE TRIGGER lose AFTER INSERT ON hard_ids WHEN NEW.hard_id = 8190 BEGIN " +
                    lose + " END");
    else
        raw_sql(location, "CREATE FUNCTION lose() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " +
                              lose +
                              " RETURN NULL; END $$; CREATE TRIGGER lose AFTER INSERT ON hard_ids "
                              "FOR EACH ROW WHEN (NEW.hard_id = 8190) EXECUTE FUNCTION lose()");
    ProcessResult r = run("st1", "device 1 1\nwait\ndevice 1 2\nwait\ndevice 1 3\n", "", "",
                          {"-I", "1FFD", "-s", "1"});
    EXPECT_EQ(r.status, 1);
    const Bytes eeprom = read_bytes(scratch.path("out1/1-2.eeprom"));
    EXPECT_EQ(r.err, "ledger " + shown_location(location) +
                         ": writing the device's outcome: row 2 of station st1 is not in the "
                         "ledger; find out which copy of the ledger is current (a restored backup "
                         "or a failed-over server may lack the latest rows).\nThe ledger lost "
                         "rows this station wrote: it was restored from a backup or failed over "
                         "to a copy that lags behind, so hard IDs handed out since could be "
                         "handed out again. The station stops. Check which copy of the ledger is "
                         "current and that it holds every device this station programmed, then "
                         "start the station again.\nThe device on bus 1, device 2 (row 2): hard "
                         "ID 0x1FFE used, soft ID 0x0001, RXaddr 0x8701, result 0 (programmed), "
                         "record read " +
                         std::string(160, 'f') + ", record written " +
                         hex_bytes(Bytes(eeprom.begin(), eeprom.begin() + RECORD_SIZE)) + "\n");
    EXPECT_EQ((eeprom[23] << 8 | eeprom[24]) >> 3, 0x1FFE);
    EXPECT_EQ(r.out.find("next unique ID (1FFF"), std::string::npos) << "and no bookkeeping";
    ASSERT_EQ(rows().size(), 1u);
}

namespace {

// A ledger as the release before parts made it (schema version 1, in the dialect of SQLite or
// PostgreSQL), with station old's device 1 programmed (hard ID 16) and device 2 in flight (17).
std::string version_one(bool lite) {
    const std::string big = lite ? " INTEGER" : " BIGINT", blob = lite ? " BLOB" : " BYTEA";
    return std::string(lite ? "PRAGMA journal_mode = WAL; " : "") +
           "CREATE TABLE attempts (row_id " +
           (lite ? "INTEGER PRIMARY KEY" : "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY") +
           ", station TEXT NOT NULL, pool TEXT NOT NULL, state TEXT NOT NULL CHECK (state IN "
           "('started', 'ok', 'failed', 'interrupted')), arrived_ms" +
           big + " NOT NULL, ended_ms" + big +
           ", bus INTEGER NOT NULL, devnum INTEGER NOT NULL, port TEXT NOT NULL, flash_path TEXT "
           "NOT NULL, image_sha256 TEXT NOT NULL, image_length" +
           big +
           " NOT NULL, from_id INTEGER, hard_id INTEGER, id_state TEXT CHECK (id_state IN "
           "('reserved', 'used', 'released', 'uncertain')), soft_id INTEGER, rxaddr INTEGER, "
           "record_read" +
           blob + ", record_written" + blob + ", result INTEGER, message TEXT, flash_ms" + big +
           ", eeprom_ms" + big +
           "); CREATE TABLE hard_ids (pool TEXT NOT NULL, hard_id INTEGER NOT NULL CHECK (hard_id "
           "BETWEEN 1 AND 8191), state TEXT NOT NULL CHECK (state IN ('reserved', 'used', "
           "'uncertain')), station TEXT NOT NULL, row_id BIGINT NOT NULL REFERENCES attempts "
           "(row_id), PRIMARY KEY (pool, hard_id))" +
           (lite ? " WITHOUT ROWID" : "") +
           "; CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
           "CREATE INDEX attempts_station_state ON attempts (station, state); "
           "CREATE INDEX attempts_hard_id ON attempts (hard_id); "
           "CREATE INDEX attempts_uncertain ON attempts (row_id) WHERE id_state = 'uncertain'; "
           "CREATE INDEX hard_ids_row ON hard_ids (row_id); "
           "CREATE INDEX hard_ids_station ON hard_ids (station, state); "
           "CREATE INDEX attempts_station_row ON attempts (station, row_id); "
           "CREATE INDEX attempts_station_ended ON attempts (station, ended_ms); "
           "INSERT INTO meta (key, value) VALUES ('schema_version', '1'); "
           "INSERT INTO attempts (station, pool, state, arrived_ms, ended_ms, bus, devnum, port, "
           "flash_path, image_sha256, image_length, from_id, hard_id, id_state, soft_id, rxaddr, "
           "result, message, flash_ms, eeprom_ms) VALUES ('old', 'default', 'ok', 1714564810000, "
           "1714564813000, 1, 1, '1-1.1', 'fw.hex', 'aa', 414, 16, 16, 'used', 1, 257, 0, "
           "'programmed', 2500, 300); "
           "INSERT INTO attempts (station, pool, state, arrived_ms, bus, devnum, port, flash_path, "
           "image_sha256, image_length, from_id, hard_id, id_state) VALUES ('old', 'default', "
           "'started', 1714564820000, 1, 2, '1-1.2', 'fw.hex', 'aa', 414, 16, 17, 'reserved'); "
           "INSERT INTO hard_ids VALUES ('default', 16, 'used', 'old', 1), "
           "('default', 17, 'reserved', 'old', 2)";
}

} // namespace

// A ledger of the release before: reports refuse it until a writer upgrades it; a PostgreSQL role
// that may not change the tables is told what to run; of the stations and init that find it
// older at once, one upgrades it; its rows read as the atxmega32a4u's, with no erase; a station of
// the release before that still runs writes rows that read so too. A station says it upgraded.
TEST_P(StationLedger, AVersionOneLedgerIsUpgradedInPlaceOnce) {
    const bool lite = GetParam() == SQLITE;
    auto make_version_one = [&](const char* file) {
        if (lite)
            location = scratch.path(file);
        else
            raw_sql(location, "DROP TABLE hard_ids; DROP TABLE attempts; DROP TABLE meta");
        raw_sql(location, version_one(lite));
    };
    auto version = [&] {
        return raw_sql(location, "SELECT value FROM meta WHERE key = 'schema_version'");
    };
    make_version_one("v1.db");
    const std::string shown = "ledger " + shown_location(location);
    EXPECT_EQ(refused(location, 2),
              shown +
                  ": reading its schema: its schema version is 1, older than this program's "
                  "version 4; upgrade it with: korvofw-ledger " +
                  shown_location(location) +
                  " init (a station of this release upgrades it too when it starts)");
    const std::string role = "station_" + std::to_string(getpid());
    const std::string as_role = lite ? "" : "postgresql://" + role + location.substr(21);
    if (!lite) {
        raw_sql(location, "CREATE ROLE " + role +
                              " LOGIN; GRANT SELECT, INSERT, UPDATE, DELETE "
                              "ON ALL TABLES IN SCHEMA public TO " +
                              role);
        ProcessResult r = run("st1", "device 1 1\n", "", as_role);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ledger " + shown_location(as_role) +
                             ": upgrading its schema to version 4: its tables belong to role "
                             "postgres, and role " +
                             role +
                             " may not change them; upgrade it once as postgres: korvofw-ledger " +
                             shown_location(as_role) +
                             " init, with user postgres in the URI; then start the stations "
                             "again\n");
        EXPECT_EQ(version(), "1");
    }

    std::string said[4], error;
    std::vector<std::thread> openers;
    for (int k = 0; k < 4; ++k)
        openers.emplace_back([&, k] {
            std::unique_ptr<Ledger> led = make_ledger(location, "st-" + std::to_string(k), "p");
            EXPECT_EQ(k == 3 ? led->init(said[k], error) : led->open(error), 0) << error;
            if (k < 3)
                said[k] = led->upgraded();
        });
    for (std::thread& t : openers)
        t.join();
    const std::string upgraded = ": upgraded its schema from version 1 to version 4 (stations "
                                 "of earlier releases refuse it from now on)\n";
    for (std::string& s : said)
        s += "\n";
    EXPECT_EQ(std::count(std::begin(said), std::end(said), shown + upgraded), 1)
        << said[0] << "|" << said[1] << "|" << said[2] << "|" << said[3];
    EXPECT_EQ(version(), "4");
    if (!lite) { // the station's role may write the new columns
        std::unique_ptr<Ledger> led = make_ledger(as_role, "st-r", "p");
        ASSERT_EQ(led->open(error), 0) << error;
        take(*led, 0);
    }
    raw_sql(location, "INSERT INTO attempts (station, pool, state, arrived_ms, bus, devnum, port, "
                      "flash_path, image_sha256, image_length) VALUES ('old', 'default', "
                      "'started', 1714564830000, 1, 3, '1-1.3', 'fw.hex', 'aa', 414)");
    std::string parts;
    for (const AttemptRow& r : rows())
        parts += r.station + " " + r.part + " " + std::to_string(r.erase_ms) + ", ";
    EXPECT_EQ(parts, "old atxmega32a4u -1, old atxmega32a4u -1, " +
                         std::string(lite ? "" : "st-r atmega32u4 -1, ") + "old atxmega32a4u -1, ");
    if (!lite)
        raw_sql(location, "DROP OWNED BY " + role + "; DROP ROLE " + role);

    make_version_one("v1-again.db");
    ProcessResult r = run("st1", "device 1 1\n");
    const std::string said_first = PARSED + ("ledger " + shown_location(location)) + upgraded;
    EXPECT_EQ(r.out.substr(0, said_first.size()), said_first) << r.err;
    EXPECT_EQ(rows().back().part, "atxmega32a4u");

    // Version 2, the release before tests: upgraded in place, its rows read untested and a
    // finished one takes a test.
    make_version_one("v2.db");
    raw_sql(location, "ALTER TABLE attempts ADD COLUMN part TEXT NOT NULL DEFAULT 'atxmega32a4u'; "
                      "ALTER TABLE attempts ADD COLUMN erase_ms BIGINT; "
                      "UPDATE meta SET value = '2' WHERE key = 'schema_version'");
    std::unique_ptr<Ledger> led = make_ledger(location, "old", "default");
    ASSERT_EQ(led->open(error), 0) << error;
    EXPECT_EQ(led->upgraded() + "\n",
              "ledger " + shown_location(location) +
                  ": upgraded its schema from version 2 to version 4 (stations of earlier "
                  "releases refuse it from now on)\n");
    Attempt a;
    a.row_id = 1, a.test_status = "signal 9", a.test_ms = 60000, a.test_results = "{}";
    ASSERT_EQ(led->record_test(a, error), 0) << error;
    std::string tests;
    for (const AttemptRow& row : rows())
        tests += "[" + row.test_status + " " + std::to_string(row.test_ms) + " " +
                 row.test_results + "]";
    EXPECT_EQ(tests, "[signal 9 60000 {}][ -1 ]");
    // Version 4: today's counts per station read from one index that holds the state and test.
    EXPECT_EQ(raw_sql(location,
                      lite ? "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                             "WHERE type = 'index' AND name LIKE 'attempts_station%' ORDER BY name)"
                           : "SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes "
                             "WHERE indexname LIKE 'attempts_station%'"),
              "attempts_station_row attempts_station_state attempts_station_today");
}
