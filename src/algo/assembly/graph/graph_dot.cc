/*
 * Prints graphs as Graphviz text: the public functions differ only in graph type, enclosing lines
 * and dotting, and all share the template writeBody, which writes one graph's edges and then its
 * vertices.
 */
#include "algo/assembly/graph/graph_dot.h"

#include <string>

namespace GRAPH {

namespace {

template <class G>
void writeBody(const G& g, FILE* out, bool dotted, int pruneFactor) {
  for (auto* e = g.firstEdge(); e; e = e->next) {
    std::string s = vertexName(e->source), t = vertexName(e->target);
    int m = e->data.multiplicity;
    // With a factor of 2, edges of multiplicity 1 and 2 are dotted and those of 0 are not; a
    // factor of 0 dots none.
    const char* style = dotted && m >= 1 && m <= pruneFactor ? "style=dotted,color=grey," : "";
    fprintf(out, "\t%s -> %s [%slabel=\"%s\"];\n", s.c_str(), t.c_str(), style,
            e->data.label().c_str());
    if (e->data.isRef) fprintf(out, "\t%s -> %s [color=red];\n", s.c_str(), t.c_str());
  }
  for (auto* v = g.firstVertex(); v; v = v->next) {
    std::string label = vertexLabel(v);
    // `info` may be null, and a null pointer must not be appended to a std::string.
    if (v->data.info) label += v->data.info;
    fprintf(out, "\t%s [label=\"%s\",shape=box]\n", vertexName(v).c_str(), label.c_str());
  }
}

template <class G>
void writeWhole(const G& g, FILE* out, bool dotted, int pruneFactor, bool header) {
  if (header) fputs("digraph assemblyGraphs {\n", out);
  writeBody(g, out, dotted, pruneFactor);
  if (header) fputs("}\n", out);
}

}  // namespace

void writeKmerGraphDot(const SeqKmerGraph& g, FILE* out) { writeWhole(g, out, false, 0, true); }

void writeGraphviz(const SeqGraph& g, FILE* out, int pruneFactor, bool header) {
  writeWhole(g, out, true, pruneFactor, header);
}

void writeGraphviz(const SeqKmerGraph& g, FILE* out, int pruneFactor, bool header) {
  writeWhole(g, out, true, pruneFactor, header);
}

void writeGraphvizList(const std::vector<const SeqGraph*>& graphs, FILE* out, int pruneFactor) {
  fputs("digraph assemblyGraphs {\n", out);
  // Bodies go in without their own header, since digraphs do not nest.
  for (const SeqGraph* g : graphs) writeBody(*g, out, true, pruneFactor);
  fputs("}\n", out);
}

}  // namespace GRAPH
