#pragma once

#include "hosts/cell_protocol.h"
#include "measure/process_runner.h"
#include "measure/runner.h"

#include <string>
#include <vector>

// The runner for a matrix: a cell's stream between two other hosts, both its
// ends started here over ssh as hosts/cell_protocol.h says, and cells that
// share no host all at once; any other contender through the local runner,
// whose launcher starts the ends too.
class cell_runner : public runner {
public:
    cell_runner(process_runner& local, const std::string& scratch_dir) : local_(local), scratch_dir_(scratch_dir) {}

    std::vector<pipeline_result> run(const contender& c, stage s, double timeout_s) override;
    std::vector<std::vector<pipeline_result>> run_at_once(
        const std::vector<const contender*>& cs, stage s, double timeout_s) override;
    int stop_signal() const override { return local_.stop_signal(); }

private:
    // The cells' streams at once, stopped at the deadline; alone: one cell's.
    std::vector<pipeline_result> run_timed(
        const std::vector<const host_link*>& links, stage s, double timeout_s, bool alone) const;
    std::vector<pipeline_result> run_links(const std::vector<const host_link*>& links, stage s) const;

    process_runner& local_;
    std::string scratch_dir_;
};
