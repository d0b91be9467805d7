/*
 * Pins the hash to known numbers, then checks which edits to a pipeline change its fingerprint.
 * The fixed values guard the byte layout as well as the hash, so they fail if either changes. The
 * edit cases start from sample() and compare with the fingerprint of the unedited pipeline.
 */
#include "pipelines/proposal/fingerprint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace talvick::pipelines::proposal {
namespace {

using core::Json;
using store::Workflow;

// SipHash-1-3 under the zero key, as Python 3.11 hashes bytes with PYTHONHASHSEED=0.
TEST(SipHash13Test, KnownValues) {
  // The lengths exercise the split into 8-byte words: 1 byte fits in the last word, 8 and 40 bytes
  // leave only the length for it, and 9 bytes leave one byte over.
  EXPECT_EQ(siphash13("a"), 4644417185603328019ULL);
  EXPECT_EQ(siphash13("abcdefgh"), 4574395652268504554ULL);
  EXPECT_EQ(siphash13("abcdefghi"), 17913969820989044453ULL);
  EXPECT_EQ(siphash13("hello world, this is longer than sixteen"), 7123844234399391083ULL);
}

TEST(PipelineFingerprintTest, EmptyPipelineHashesNameAndTwoZeroCounts) {
  Workflow w;
  w.name = "Empty";
  EXPECT_EQ(pipeline_fingerprint(w), 14516201496030451198ULL);
  // Spells out the layout by hand: the name, its 0xFF mark and two 8-byte counts that are both
  // zero, which makes the 16 zero bytes.
  EXPECT_EQ(pipeline_fingerprint(w), siphash13(std::string("Empty\xff") + std::string(16, '\0')));
}

// The cases below edit by index, so the order matters: node 0 has nested settings, node 1 has an
// account and a parent, and node 2 has neither.
Workflow sample() {
  Workflow w;
  w.id = "w1";
  w.name = "Morning";
  store::Node a;
  a.id = "a";
  a.type_id = "x.trigger.t";
  a.kind = store::NodeKind::Trigger;
  a.position = {10.5, 20};
  a.config = Json{{"deep", {{"list", {1, 2}}, {"x", "y"}}}, {"n", 3}};
  store::Node b;
  b.id = "b";
  b.type_id = "x.action.a";
  b.kind = store::NodeKind::Action;
  b.config = Json::object();
  b.account_ref = "acc1";
  b.parent = "g";
  store::Node g;
  g.id = "g";
  g.type_id = "core.group";
  g.kind = store::NodeKind::Group;
  w.nodes = {a, b, g};
  w.edges = {{"e1", "a", "out", "b", "in"}, {"e2", "b", "out", "a", "in"}};
  return w;
}

TEST(PipelineFingerprintTest, WhatItIgnoresAndWhatItCovers) {
  const std::uint64_t base = pipeline_fingerprint(sample());
  struct Case {
    std::string_view what;
    std::function<void(Workflow&)> edit;
    bool changes;
  };
  // The repeated edge has a new id but the same ends as "e1", so it shows that duplicates are
  // counted and not merged. The empty account on node 2 is written as "" where the base has null.
  const Case cases[] = {
      {"move a node", [](Workflow& w) { w.nodes[0].position = {999, -4}; }, false},
      {"switch on", [](Workflow& w) { w.enabled = true; }, false},
      {"other id and times",
       [](Workflow& w) {
         w.id = "w2";
         w.created_at = 5;
         w.updated_at = 9;
       },
       false},
      {"node order", [](Workflow& w) { std::swap(w.nodes[0], w.nodes[2]); }, false},
      {"edge order", [](Workflow& w) { std::swap(w.edges[0], w.edges[1]); }, false},
      {"edge id", [](Workflow& w) { w.edges[0].id = "other"; }, false},
      {"node kind", [](Workflow& w) { w.nodes[1].kind = store::NodeKind::Logic; }, false},
      {"config member order",
       [](Workflow& w) { w.nodes[0].config = Json::parse(R"({"n":3,"deep":{"x":"y","list":[1,2]}})"); },
       false},
      {"rename", [](Workflow& w) { w.name = "Evening"; }, true},
      {"deep setting", [](Workflow& w) { w.nodes[0].config["deep"]["list"][1] = 3; }, true},
      {"type", [](Workflow& w) { w.nodes[1].type_id = "x.action.b"; }, true},
      {"account", [](Workflow& w) { w.nodes[1].account_ref = "acc2"; }, true},
      {"empty account differs from none", [](Workflow& w) { w.nodes[2].account_ref = ""; }, true},
      {"no account", [](Workflow& w) { w.nodes[1].account_ref.reset(); }, true},
      {"parent", [](Workflow& w) { w.nodes[1].parent.reset(); }, true},
      {"port", [](Workflow& w) { w.edges[0].to_port = "other"; }, true},
      {"repeated edge", [](Workflow& w) { w.edges.push_back({"e3", "a", "out", "b", "in"}); }, true},
      {"repeated node", [](Workflow& w) { w.nodes.push_back(w.nodes[0]); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sample for each case keeps one edit from leaking into the next.
    Workflow w = sample();
    c.edit(w);
    EXPECT_EQ(pipeline_fingerprint(w) != base, c.changes);
  }
}

}  // namespace
}  // namespace talvick::pipelines::proposal
