/*
 * Routes integer flow along shortest augmenting paths and turns a circulation with lower bounds
 * into one such flow question. Edges lie in pairs in one array, threaded into a list per node
 * through head_ and next. Circulation counts each lower bound as already sent and keeps the
 * imbalance per node in excess_; feasible() then asks whether two extra nodes can settle it.
 * Residual capacities stay changed after a run, so nodes and edges come first and the question is
 * asked once.
 */
#include "quill_mark/hands/max_flow.hpp"

#include <algorithm>
#include <stdexcept>

namespace qm::max_flow {

FlowNetwork::FlowNetwork(int nodes) : head_(static_cast<size_t>(nodes), -1) {}

int FlowNetwork::add_node() {
    head_.push_back(-1);
    return static_cast<int>(head_.size()) - 1;
}

void FlowNetwork::add_edge(int from, int to, int64_t capacity) {
    if (from < 0 || to < 0 || from >= node_count() || to >= node_count() || capacity < 0) {
        throw std::invalid_argument("flow edge outside the network");
    }
    // Pairs start at an even index, so e ^ 1 is the other half: 4 and 5 belong together. The
    // twin's `to` is the forward edge's tail, which lets max_flow walk back from the sink.
    edges_.push_back({to, head_[from], capacity});
    head_[from] = static_cast<int>(edges_.size()) - 1;
    edges_.push_back({from, head_[to], 0});
    head_[to] = static_cast<int>(edges_.size()) - 1;
}

int64_t FlowNetwork::max_flow(int source, int sink, int64_t limit) {
    if (source == sink || limit <= 0) return 0;
    const size_t n = head_.size();
    int64_t routed = 0;
    parent_edge_.assign(n, -1);
    queue_.resize(n);
    while (routed < limit) {
        std::fill(parent_edge_.begin(), parent_edge_.end(), -1);
        // The source is marked visited with a sentinel that no edge uses.
        parent_edge_[source] = -2;
        size_t front = 0, back = 0;
        queue_[back++] = source;
        bool reached = false;
        while (front < back && !reached) {
            const int u = queue_[front++];
            for (int e = head_[u]; e != -1; e = edges_[e].next) {
                const Edge& edge = edges_[e];
                if (edge.capacity <= 0 || parent_edge_[edge.to] != -1) continue;
                parent_edge_[edge.to] = e;
                if (edge.to == sink) {
                    reached = true;
                    break;
                }
                queue_[back++] = edge.to;
            }
        }
        if (!reached) break;
        // Starting from what is still wanted keeps routed within limit: with limit 10, 7 routed
        // and a path of capacity 5, 3 are sent.
        int64_t bottleneck = limit - routed;
        for (int v = sink; v != source;) {
            const int e = parent_edge_[v];
            bottleneck = std::min(bottleneck, edges_[e].capacity);
            v = edges_[e ^ 1].to;
        }
        for (int v = sink; v != source;) {
            const int e = parent_edge_[v];
            edges_[e].capacity -= bottleneck;
            edges_[e ^ 1].capacity += bottleneck;
            v = edges_[e ^ 1].to;
        }
        routed += bottleneck;
    }
    return routed;
}

Circulation::Circulation(int nodes) : network_(nodes), excess_(static_cast<size_t>(nodes), 0) {}

int Circulation::add_node() {
    excess_.push_back(0);
    return network_.add_node();
}

void Circulation::add_edge(int from, int to, int64_t lower, int64_t upper) {
    if (lower < 0 || upper < lower) throw std::invalid_argument("flow bounds out of order");
    network_.add_edge(from, to, upper - lower);
    // Bounds 2 to 5 become capacity 3 with 2 units already delivered.
    excess_[to] += lower;
    excess_[from] -= lower;
}

bool Circulation::feasible() {
    // Taken before the extra nodes are added, so the loop stays within excess_.
    const int nodes = node_count();
    const int super_source = network_.add_node();
    const int super_sink = network_.add_node();
    int64_t required = 0;
    for (int v = 0; v < nodes; ++v) {
        if (excess_[v] > 0) {
            network_.add_edge(super_source, v, excess_[v]);
            required += excess_[v];
        } else if (excess_[v] < 0) {
            network_.add_edge(v, super_sink, -excess_[v]);
        }
    }
    return network_.max_flow(super_source, super_sink, required) == required;
}

}  // namespace qm::max_flow
