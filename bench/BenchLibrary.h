// The library under measurement, loaded through modelhost's core as any host of this
// interface loads it (a private copy, slInit, tables read and checked), with the step
// functions and port addresses looked up by name once, before the timed loops.
#pragma once

#include "Errors.h"
#include "Session.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace brenvik_bench {

[[noreturn]] inline void fail(const std::string& what)
{
    std::fprintf(stderr, "brenvik bench: %s\n", what.c_str());
    std::exit(2);
}

class BenchLibrary {
public:
    explicit BenchLibrary(const std::string& path)
    {
        try {
            instance_ = modelhost::LoadedModel::open(path);
        } catch (const modelhost::RunError& error) {
            fail(error.what());
        }
    }

    void reinitialize() { instance_->reinitialize(); }

    SL_StepFunction step(const char* model) const
    {
        const modelhost::ModelRow* row = instance_->description().findModel(model);
        if (row == nullptr)
            fail(std::string("no model row named ") + model);
        return row->step;
    }

    // Any input, output or signal.
    float* port(const char* name) const
    {
        const modelhost::PortRow* row = instance_->description().findPort(name);
        if (row == nullptr)
            fail(std::string("no port named ") + name);
        return row->address;
    }

private:
    std::unique_ptr<modelhost::LoadedModel> instance_;
};

} // namespace brenvik_bench
