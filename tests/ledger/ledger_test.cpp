// The ledger's promises on both back ends: hard IDs, station names, faults, the schema.
#include "ledger_fixture.h"

#include <sqlite3.h>
#include <sys/stat.h>

using namespace ledger;

using Ledgers = LedgerTest;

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

// The connection breaks between two devices: the next call fails with a message that names the
// ledger, the one after connects again, takes the name again, and marks nothing.
TEST_P(Ledgers, TheCallAfterAFailedOneConnectsAgain) {
    std::unique_ptr<Ledger> led = station("st-1");
    Attempt in_flight = take(*led, 1), blocked;
    std::string error;
    if (GetParam() == POSTGRES) {
        raw_sql(location, "SELECT pg_terminate_backend(pid, 30000) FROM pg_stat_activity "
                          "WHERE application_name = 'korvofw' AND datname = current_database()");
        EXPECT_EQ(led->begin(blocked, 1, error), -1);
    } else { // another program holds the write lock past the busy time-out
        sqlite3* other = nullptr;
        sqlite3_open_v2(location.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(led->begin(blocked, 1, error), -1);
        EXPECT_NE(error.find("database is locked"), std::string::npos) << error;
        sqlite3_close(other);
    }
    const std::string said = "ledger " + shown_location(location) + ": writing the device's row: ";
    EXPECT_EQ(error.substr(0, said.size()), said);
    EXPECT_EQ(take(*led, 1, 2).hard_id, 2);
    finish(*led, in_flight, ID_USED);
    std::vector<AttemptRow> all = rows();
    ASSERT_EQ(all.size(), 2u) << "the failed begin wrote nothing";
    EXPECT_EQ(all[0].id_state, "used") << "not marked uncertain when connecting again";
    std::unique_ptr<Ledger> twin = make_ledger(location, "st-1", "default");
    EXPECT_EQ(twin->open(error), -1) << "the name is held again";
}

TEST_P(Ledgers, ALedgerOfANewerSchemaIsRefused) {
    station("st-1").reset();
    EXPECT_EQ(raw_sql(location, "SELECT value FROM meta WHERE key = 'schema_version'"), "1");
    raw_sql(location, "UPDATE meta SET value = '2' WHERE key = 'schema_version'");
    for (bool read_only : {false, true}) {
        std::unique_ptr<Ledger> led = make_ledger(location, "st-1", "default");
        std::string error;
        EXPECT_EQ(read_only ? led->open_read(error) : led->open(error), -1);
        EXPECT_TRUE(has(error, "its schema version is 2, this program knows version 1")) << error;
    }
}

LEDGER_ON_BOTH_BACK_ENDS(Ledgers);

TEST(SqliteFile, IsCreatedForOwnerAndGroupOnlyWhateverTheUmask) {
    for (mode_t mask : {0000, 0022, 0077}) {
        ScratchDir dir;
        mode_t old = umask(mask);
        std::string error;
        EXPECT_EQ(make_ledger(dir.path("line.db"), "st-1", "default")->open(error), 0) << error;
        umask(old);
        struct stat st {};
        ASSERT_EQ(stat(dir.path("line.db").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u) << "umask " << mask;
    }
}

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
}
