// The ledger's promises on both back ends: hard IDs, rows, station names, faults.
#include "ledger_fixture.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

using namespace ledger;

namespace {

enum Settle { USE, RELEASE, KEEP };
constexpr int NONE_LEFT = 0;

struct Step {
    const char* pool;
    int from;
    int expected; // NONE_LEFT: begin() answers NO_ID_LEFT
    Settle settle;
};

struct Peek {
    const char* pool;
    int from, next, left;
};

} // namespace

class Allocation : public LedgerTest {};

TEST_P(Allocation, HandsOutTheLowestFreeIdAndNeverAUsedOne) {
    std::unique_ptr<Ledger> a = station("st-a", "a"), b = station("st-b", "b");
    const Step steps[] = {
        {"a", 10, 10, RELEASE},        // released: free again
        {"a", 10, 10, USE},            // so it is the next one
        {"a", 10, 11, USE},            // a used one never comes again
        {"a", 20, 20, KEEP},           // in flight
        {"a", 20, 21, USE},            // a reserved one is not handed out
        {"a", 5, 5, USE},              // the lowest at or above `from`, below the others
        {"a", 5, 6, USE},              //
        {"b", 10, 10, USE},            // another pool has IDs of its own
        {"a", 0x1FFF, 0x1FFF, USE},    // the last one
        {"a", 0x1FFF, NONE_LEFT, USE}, // then none
        {"a", 0x2000, NONE_LEFT, USE}, // and none above the range
        {"a", 0x1FFE, 0x1FFE, RELEASE},
    };
    size_t written = 0;
    Attempt kept;
    for (const Step& s : steps) {
        Ledger& led = std::string(s.pool) == "a" ? *a : *b;
        Attempt at;
        int rc = take(led, s.from, at);
        SCOPED_TRACE(std::string(s.pool) + " from " + std::to_string(s.from));
        if (s.expected == NONE_LEFT) {
            EXPECT_EQ(rc, NO_ID_LEFT);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(at.hard_id, s.expected);
        ++written;
        if (s.settle != KEEP)
            finish(led, at, s.settle == USE ? ID_USED : ID_RELEASED);
        else
            kept = at;
    }
    EXPECT_EQ(rows().size(), written) << "NO_ID_LEFT writes no row";
    // Pool a holds 5, 6, 10, 11, 20 (in flight), 21 and 0x1FFF; pool b holds 10.
    const Peek peeks[] = {
        {"a", 5, 7, 8187 - 7},    {"a", 10, 12, 8182 - 5}, {"a", 0x1FFE, 0x1FFE, 1},
        {"a", 0x1FFF, 0x2000, 0}, {"b", 1, 1, 8190},       {"b", 10, 11, 8181},
        {"empty", 1, 1, 0x1FFF},
    };
    for (const Peek& p : peeks) {
        int next = 0, left = 0;
        std::string error;
        ASSERT_EQ(a->peek_pool(p.pool, p.from, next, left, error), 0) << error;
        EXPECT_EQ(next, p.next) << p.pool << " from " << p.from;
        EXPECT_EQ(left, p.left) << p.pool << " from " << p.from;
    }
    int next = 0, left = 0;
    std::string error;
    ASSERT_EQ(b->peek(10, next, left, error), 0) << error;
    EXPECT_EQ(next, 11) << "peek() looks at the station's own pool";
    // The one in flight at 20 is released after its neighbours were used: it is next again.
    for (int from : {20, 20}) {
        Attempt at;
        finish(*a, kept, ID_RELEASED);
        ASSERT_EQ(take(*a, from, at), 0);
        EXPECT_EQ(at.hard_id, 20);
        kept = at;
    }
}

TEST_P(Allocation, ForkedStationsNeverShareAnId) {
    constexpr int STATIONS = 4, DEVICES = 40;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::vector<pid_t> children;
    for (int s = 0; s < STATIONS; ++s) {
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            std::unique_ptr<Ledger> led = make_ledger(location, "st-" + std::to_string(s), "p");
            std::string error;
            // On a loaded machine a station may wait past the busy time-out: the device is
            // refused and, as an operator would, plugged in again.
            constexpr int TRIES = 5;
            int failures = led->open(error) == 0 ? 0 : TRIES;
            for (int d = 0; d < DEVICES && failures < TRIES; ++d) {
                Attempt at;
                while (led->begin(at, 1, error) != 0 && ++failures < TRIES) {
                }
                while (failures < TRIES && led->finish(at, ID_USED, error) != 0 &&
                       ++failures < TRIES) {
                }
                dprintf(out[1], "%d\n", at.hard_id);
            }
            if (failures >= TRIES)
                fprintf(stderr, "station %d: %s\n", s, error.c_str());
            _exit(failures >= TRIES ? 1 : 0);
        }
        children.push_back(pid);
    }
    close(out[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::multiset<int> got;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
        got.insert(std::stoi(text.substr(at)));
    std::set<int> distinct(got.begin(), got.end());
    EXPECT_EQ(got.size(), size_t(STATIONS * DEVICES));
    EXPECT_EQ(distinct.size(), got.size()) << "an ID was handed out twice";
    EXPECT_EQ(*distinct.rbegin(), STATIONS * DEVICES) << "the IDs are the lowest ones, no gaps";
}

class Restart : public LedgerTest {};

TEST_P(Restart, MarksOnlyWhatItsOwnStationLeftInFlight) {
    Attempt in_flight, no_id, other;
    {
        std::unique_ptr<Ledger> st1 = station("st-1");
        Attempt done;
        take(*st1, 1, done);
        finish(*st1, done, ID_USED);
        take(*st1, 1, in_flight, 2);
        take(*st1, 0, no_id, 3);
    } // the station stops with two attempts open
    std::unique_ptr<Ledger> st2 = station("st-2");
    take(*st2, 1, other, 4);
    std::unique_ptr<Ledger> again = station("st-1");

    std::vector<AttemptRow> all = rows();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].state + " " + all[1].id_state, "interrupted uncertain");
    EXPECT_EQ(all[2].state + " " + all[2].id_state, "interrupted ");
    EXPECT_EQ(all[3].state + " " + all[3].id_state, "started reserved") << "another station's";
    std::vector<AttemptRow> uncertain = rows(UNCERTAIN_ROWS);
    ASSERT_EQ(uncertain.size(), 1u);
    EXPECT_EQ(uncertain[0].hard_id, in_flight.hard_id);
    std::string states;
    for (int id = 1; id <= 3; ++id)
        states +=
            raw_sql(location, "SELECT state FROM hard_ids WHERE hard_id = " + std::to_string(id)) +
            " ";
    EXPECT_EQ(states, "used uncertain reserved ");

    Attempt next;
    take(*again, 1, next, 5);
    EXPECT_EQ(next.hard_id, 4) << "1 used, 2 uncertain, 3 in flight at st-2";
    finish(*st2, other, ID_USED);
    EXPECT_EQ(rows()[3].id_state, "used");
}

TEST_P(Restart, ASecondStationOfOneNameIsRefusedWhileTheFirstRuns) {
    std::unique_ptr<Ledger> first = station("line-3");
    Attempt in_flight;
    take(*first, 1, in_flight);
    std::unique_ptr<Ledger> second = make_ledger(location, "line-3", "default");
    std::string error;
    EXPECT_EQ(second->open(error), -1);
    EXPECT_NE(error.find("ledger " + shown_location(location) + ": "), std::string::npos) << error;
    EXPECT_NE(error.find("a station named line-3 is running"), std::string::npos) << error;
    EXPECT_EQ(rows()[0].id_state, "reserved") << "the refused start marked nothing";
    std::unique_ptr<Ledger> other_name = station("line-4");
    first.reset();
    EXPECT_EQ(second->open(error), 0) << error;
}

class Rows : public LedgerTest {};

TEST_P(Rows, HoldEveryColumnAsWrittenAndItsCsvLine) {
    std::unique_ptr<Ledger> led = station("st,\"1\"", "pool-x");
    Attempt a;
    a.arrived_ms = 1714564800123;
    a.bus = 3;
    a.devnum = 17;
    a.port = "3-1.4";
    a.flash_path = "/srv/fw/app, v2.hex";
    a.image_sha256 = std::string(64, 'c');
    a.image_length = 30720;
    a.soft_id = 0x2A;
    a.rxaddr = 0x1234;
    std::string error;
    ASSERT_EQ(led->begin(a, 0x100, error), 0) << error;
    a.ended_ms = a.arrived_ms + 4567;
    a.record_read = {0x00, 0xFF, 0x10};
    a.record_written = {0x01, 0x02};
    a.result = -5;
    a.message = "EEPROM write not confirmed\r\nsee \"log\"";
    a.flash_ms = 3100;
    a.eeprom_ms = 42;
    ASSERT_EQ(led->finish(a, ID_USED, error), 0) << error;
    ASSERT_EQ(led->finish(a, ID_USED, error), 0) << "a repeated finish: " << error;

    std::vector<AttemptRow> all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(csv_line(all[0]),
              "1,\"st,\"\"1\"\"\",pool-x,failed,1714564800123,1714564804690,3,17,3-1.4,"
              "\"/srv/fw/app, v2.hex\"," +
                  std::string(64, 'c') +
                  ",30720,256,256,used,42,4660,00ff10,0102,-5,"
                  "\"EEPROM write not confirmed\r\nsee \"\"log\"\"\",3100,42\r\n");
    EXPECT_EQ(all[0].record_read, a.record_read);
    EXPECT_EQ(all[0].message, a.message);
    EXPECT_EQ(rows(ROWS_OF_HARD_ID, 0x100).size(), 1u);
    EXPECT_EQ(rows(ROWS_OF_HARD_ID, 0x101).size(), 0u);
}

class Schema : public LedgerTest {};

TEST_P(Schema, ANewerVersionIsRefused) {
    station("st-1").reset();
    EXPECT_EQ(raw_sql(location, "SELECT value FROM meta WHERE key = 'schema_version'"), "1");
    raw_sql(location, "UPDATE meta SET value = '2' WHERE key = 'schema_version'");
    for (bool read_only : {false, true}) {
        std::unique_ptr<Ledger> led = make_ledger(location, "st-1", "default");
        std::string error;
        EXPECT_EQ(read_only ? led->open_read(error) : led->open(error), -1);
        EXPECT_NE(error.find("its schema version is 2, this program knows version 1"),
                  std::string::npos)
            << error;
    }
}

class Faults : public LedgerTest {};

// The connection breaks between two devices: the next call fails with a message that names the
// ledger, the one after connects again, takes the name again, and marks nothing.
TEST_P(Faults, TheCallAfterAFailedOneConnectsAgain) {
    std::unique_ptr<Ledger> led = station("st-1");
    Attempt in_flight, blocked, next;
    take(*led, 1, in_flight);
    std::string error;
    if (GetParam() == POSTGRES) {
        raw_sql(location, "SELECT pg_terminate_backend(pid, 30000) FROM pg_stat_activity "
                          "WHERE application_name = 'korvofw' AND datname = current_database()");
        EXPECT_EQ(led->begin(blocked, 1, error), -1);
    } else {
        // Another program holds the write lock past the busy time-out.
        sqlite3* other = nullptr;
        sqlite3_open_v2(location.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(led->begin(blocked, 1, error), -1);
        EXPECT_NE(error.find("database is locked"), std::string::npos) << error;
        sqlite3_close(other);
    }
    EXPECT_EQ(error.rfind("ledger " + shown_location(location) + ": writing the device's row: ", 0),
              0u)
        << error;
    take(*led, 1, next, 2);
    EXPECT_EQ(next.hard_id, 2);
    finish(*led, in_flight, ID_USED);
    std::vector<AttemptRow> all = rows();
    ASSERT_EQ(all.size(), 2u) << "the failed begin wrote nothing";
    EXPECT_EQ(all[0].id_state, "used") << "not marked uncertain when connecting again";
    std::unique_ptr<Ledger> twin = make_ledger(location, "st-1", "default");
    EXPECT_EQ(twin->open(error), -1) << "the name is held again";
}

LEDGER_ON_BOTH_BACK_ENDS(Allocation);
LEDGER_ON_BOTH_BACK_ENDS(Restart);
LEDGER_ON_BOTH_BACK_ENDS(Rows);
LEDGER_ON_BOTH_BACK_ENDS(Schema);
LEDGER_ON_BOTH_BACK_ENDS(Faults);

TEST(SqliteFile, IsCreatedForOwnerAndGroupOnlyWhateverTheUmask) {
    for (mode_t mask : {0000, 0022, 0077}) {
        ScratchDir dir;
        mode_t old = umask(mask);
        std::unique_ptr<Ledger> led = make_ledger(dir.path("line.db"), "st-1", "default");
        std::string error;
        EXPECT_EQ(led->open(error), 0) << error;
        umask(old);
        struct stat st {};
        ASSERT_EQ(stat(dir.path("line.db").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u) << "umask " << mask;
    }
}

TEST(Location, IsShownWithoutItsPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"/var/lib/korvofw/line.db", "/var/lib/korvofw/line.db"},
        {"postgresql://line@db.example/korvo", "postgresql://line@db.example/korvo"},
        {"postgresql://line:s3cret@db.example:5433/korvo",
         "postgresql://line@db.example:5433/korvo"},
        {"postgres://line:p%40ss@db/k?sslmode=require", "postgres://line@db/k?sslmode=require"},
        {"postgresql://line:a/b@c@db/k", "postgresql://line@db/k"},
        {"postgresql:///k?user=line&password=s3cret&sslmode=verify-full",
         "postgresql:///k?user=line&sslmode=verify-full"},
        {"postgresql:///k?password=s3cret", "postgresql:///k"},
        {"postgresql://:s3cret@/k?host=/run/pg", "postgresql://@/k?host=/run/pg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown_location(c.first), c.second);
    EXPECT_EQ(without_password("failed for p@ss and p%40ss", "postgres://u:p%40ss@h/d"),
              "failed for *** and ***");
    // A server that cannot be reached: the message names it, without the password.
    std::unique_ptr<Ledger> led =
        make_ledger("postgresql://line:s3cret@/k?host=/nonexistent&password=s3cret", "st", "p");
    std::string error;
    EXPECT_EQ(led->open(error), -1);
    EXPECT_EQ(error.rfind("ledger postgresql://line@/k?host=/nonexistent: connecting: ", 0), 0u)
        << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

TEST(Text, CsvFieldsAndDigests) {
    const std::pair<std::string, std::string> fields[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\r", "\"cr\r\""},
    };
    for (const auto& f : fields)
        EXPECT_EQ(csv_field(f.first), f.second);
    const std::pair<std::string, std::string> digests[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& d : digests)
        EXPECT_EQ(sha256_hex(reinterpret_cast<const uint8_t*>(d.first.data()), d.first.size()),
                  d.second);
    EXPECT_EQ(utc_text(1714564800123), "2024-05-01T12:00:00.123Z");
}
