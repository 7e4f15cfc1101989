// The record read back whole: every record written, read back and written
// again is the same text, byte for byte; records of the first format still
// read, their kind and their failures' contenders found once, in the reader.

#include "analysis/run_analysis.h"
#include "model/record.h"
#include "model/record_json.h"
#include "views/json.h"

#include "view_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string written_again(const std::string& text)
{
    const read_result read = parse_record(text);
    EXPECT_EQ(read.error, "");
    EXPECT_TRUE(read.left_out.empty());
    return record_json(read.record, analyse(read.record));
}

// What this version wrote for the views' tests reads back to itself.
TEST(Record, EveryRecordWrittenReadsBackToTheSameText)
{
    // The old run's as today's code writes it is the README's record.
    for (const std::string& path : {VIEWS + "/run.out.json", std::string(DOCS_DIR) + "/pipebench-run.json",
             VIEWS + "/sweep.out.json", VIEWS + "/matrix.out.json"}) {
        const std::string text = slurp(path);
        EXPECT_EQ(written_again(text), text) << path;
    }
    for (const std::string name : {"run", "old-run", "sweep", "run-after", "old-matrix"}) {
        const std::string once = written_again(slurp(VIEWS + "/" + name + ".json"));
        EXPECT_EQ(written_again(once), once) << name;
    }
    const run_record matrix = matrix_record();
    const std::string text = record_json(matrix, analyse(matrix));
    EXPECT_EQ(written_again(text), text);
}

// Facts no fixture holds: a failure's contender and its deadline, a check's
// every outcome, the machine's name, the remote's version, TCP's figures.
TEST(Record, EachFactReadsBackAsItWas)
{
    run_record r = matrix_record();
    r.machine.name = "rack-7 \"east\"";
    r.remote_version = "0.9.1";
    r.gate_percent = 5;
    r.gate_only = "alpha";
    r.fail(1, "round 3 of 8", "timed out after 60 s", true);
    r.fail(2, "warm-up 1", "no report line from the reader", false);
    r.checks.push_back({3, "alpha -> delta", "the checker timed out", check_outcome::timed_out});
    r.checks.push_back({4, "bravo -> alpha", "differs at offset 4096", check_outcome::not_exact});
    r.checks.push_back({5, "bravo -> charlie", "no answer", check_outcome::failed});
    r.tcp.push_back({0, 8, 0.05, 0.21, 3, 1000, 10, 1448, -1, 6291456, 0.125, "cubic"});
    r.hosts[1].destination = "root@192.0.2.12";
    const std::string text = record_json(r, analyse(r));
    const read_result back = parse_record(text);
    ASSERT_EQ(back.error, "");
    EXPECT_EQ(back.record.kind, record_kind::matrix);
    EXPECT_EQ(back.record.machine.name, r.machine.name);
    EXPECT_EQ(back.record.remote_version, "0.9.1");
    ASSERT_EQ(back.record.failures.size(), 2u);
    EXPECT_EQ(back.record.failures[0].contender, 1u);
    EXPECT_TRUE(back.record.failures[0].timed_out);
    EXPECT_EQ(back.record.failures[0].message, r.failures[0].message);
    EXPECT_FALSE(back.record.failures[1].timed_out);
    ASSERT_EQ(back.record.checks.size(), r.checks.size());
    for (std::size_t i = 0; i < r.checks.size(); ++i)
        EXPECT_EQ(back.record.checks[i].outcome, r.checks[i].outcome) << r.checks[i].carrier;
    ASSERT_EQ(back.record.cells.size(), r.cells.size());
    for (std::size_t i = 0; i < r.cells.size(); ++i) {
        EXPECT_EQ(back.record.cells[i].from, r.cells[i].from);
        EXPECT_EQ(back.record.cells[i].to, r.cells[i].to);
        EXPECT_EQ(back.record.cells[i].contender, r.cells[i].contender);
        EXPECT_EQ(back.record.cells[i].link_ceiling, r.cells[i].link_ceiling);
    }
    ASSERT_EQ(back.record.tcp.size(), 1u);
    EXPECT_EQ(back.record.tcp[0].sender_buffer, -1);
    EXPECT_EQ(back.record.tcp[0].congestion, "cubic");
    EXPECT_EQ(back.record.hosts[1].destination, "root@192.0.2.12");
    EXPECT_EQ(back.record.gate_only, "alpha");
    EXPECT_EQ(record_json(back.record, analyse(back.record)), text);
}

// A run stopped by a signal says which, and reads back so, byte for byte;
// one written before the member said it only in ended_by's words, and reads
// back interrupted too; a run that ended of itself is not.
TEST(Record, AnInterruptedRunReadsBackInterrupted)
{
    run_record r = fixture("run");
    r.ended_by = "interrupted by SIGTERM";
    r.interrupted_by = "SIGTERM";
    const std::string text = record_json(r, analyse(r));
    const read_result back = parse_record(text);
    ASSERT_EQ(back.error, "");
    EXPECT_EQ(back.record.interrupted_by, "SIGTERM");
    EXPECT_EQ(record_json(back.record, analyse(back.record)), text);
    const struct {
        std::string members;
        std::string interrupted_by;
    } cases[] = {
        {R"("ended_by": "interrupted by SIGINT")", "SIGINT"},
        {R"("ended_by": "interrupted by SIGHUP", "interrupted_by": "SIGHUP")", "SIGHUP"},
        {R"("ended_by": "rounds: 10")", ""},
        {R"("ended_by": "every contender failed")", ""},
        // Another's store: what reaches a terminal holds no control byte.
        {R"("interrupted_by": "SIG\u001b]0;title\u0007")", "SIG?]0;title?"},
        {R"("ended_by": "interrupted by SIG\u001b[31mRED")", "SIG?[31mRED"},
    };
    for (const auto& c : cases) {
        const read_result read = parse_record(
            R"({"program": "pipebench", "format": 2, "kind": "run", "figures": [], )" + c.members + "}");
        ASSERT_EQ(read.error, "") << c.members;
        EXPECT_EQ(read.record.interrupted_by, c.interrupted_by) << c.members;
    }
    EXPECT_EQ(parse_record(slurp(VIEWS + "/run.out.json")).record.interrupted_by, "");
}

// The first format: its kind from its hosts and points, its version from
// three keys, its failures' contenders from their messages' labels.
TEST(Record, TheFirstFormatStillReads)
{
    const struct {
        std::string name;
        record_kind kind;
    } cases[] = {{"run", record_kind::run}, {"old-run", record_kind::run}, {"sweep", record_kind::sweep},
        {"old-matrix", record_kind::matrix}};
    for (const auto& c : cases) {
        const run_record r = fixture(c.name);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.version, "1.0.0") << c.name;
        EXPECT_FALSE(r.figures.empty()) << c.name;
    }
    const read_result matrix = parse_record(slurp(VIEWS + "/old-matrix.json"));
    EXPECT_EQ(matrix.record.cells.size(), 12u);
    EXPECT_EQ(matrix.record.hosts.at(matrix.record.cells.at(0).to).name, "bravo");

    const std::string old = R"({"program": "pipebench", "format": 1, "contenders": [{"label": "FIFO"},
        {"label": "FIFO at once"}], "figures": [], "checks": [{"carrier": "FIFO", "contender": 0, "verdict": "differs",
        "exact": false, "outcome": "not exact"}, {"carrier": "FIFO at once", "contender": 1, "verdict": "ok, exact",
        "exact": true, "outcome": "ok, exact"}],
        "failures": ["FIFO at once: round 2 of 6: timed out after 60 s", "FIFO: warm-up 1: gone", "what else"]})";
    const read_result r = parse_record(old);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.record.failures.size(), 3u);
    EXPECT_EQ(r.record.failures[0].contender, 1u); // the longest label that begins it
    EXPECT_EQ(r.record.failures[1].contender, 0u);
    EXPECT_EQ(r.record.failures[2].contender, NO_CONTENDER);
    EXPECT_EQ(r.record.checks[0].outcome, check_outcome::not_exact);
    EXPECT_EQ(r.record.checks[1].outcome, check_outcome::exact);
}

TEST(Record, AKindOrFormatItDoesNotKnowIsRefused)
{
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"program": "pipebench", "format": 3, "figures": []})", "format 3: this version reads formats 1 to 2"},
        {R"({"program": "pipebench", "format": 0, "figures": []})", "format 0: this version reads formats 1 to 2"},
        {R"({"program": "pipebench", "format": 2, "kind": "history", "figures": []})",
            "kind \"history\": this version reads a run, a sweep or a matrix"},
        {R"({"program": "pipebench", "format": 2, "figures": []})",
            "kind \"\": this version reads a run, a sweep or a matrix"},
        {R"({"program": "pipebench", "format": 2, "kind": "matrix", "figures": [], "hosts": [{"name": "a"}],
            "cells": [{"from": "a", "to": "b"}]})", "a cell whose hosts are not the matrix's: {\"from\":\"a\",\"to\":\"b\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_record(c.text).error, c.error) << c.text;
}

} // namespace
