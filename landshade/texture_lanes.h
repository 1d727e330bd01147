// Colouring pixels on vector lanes, where the processor can (texture_lanes.cpp).
#pragma once
#include "native.h"

namespace landshade {

// What the lanes need of a call: its buffers as they hold their numbers, its terrains
// and light, and where the colours and the undecided pixels go.
struct LaneJob {
    const void* heights;
    bool single_heights;  // float32, else float64
    const void* normals;
    bool single_normals;
    const TerrainConst* terrains;
    size_t terrain_count;
    const double* dlight;
    double* out;
    // Colours written past the caches, where aligned for it: a texture much larger
    // than the caches would only push the call's inputs out of them.
    bool stream_out;
    // Called for each pixel that the objects must decide, in ascending order.
    void (*undecided)(void* context, Py_ssize_t pixel);
    void* context;
    // Where the pixels' layers go (layers.h), null unless kept: pixel k's blend
    // times 255 at albedo[3 * (k - layers_first)], its kinds' shares (one a terrain)
    // at shares[terrain_count * (k - layers_first)].
    double* albedo = nullptr;
    double* shares = nullptr;
    Py_ssize_t layers_first = 0;
    // Where not null, the colours go here as 8-bit channels (channels_of_row, three
    // a pixel from `first`), each group's straight from the lanes, and not to `out`.
    unsigned char* bytes = nullptr;
};

// What the lanes need of a texture row of a tile (tile.cpp): its padded rows of
// heights, and the call's terrains and light, where the row's colours go (from its
// first pixel on, in `colours`), its undecided pixels and its layers (the albedo and
// shares in `colours`, from layers_first = 0; the normals, three numbers a pixel,
// where `normals` is not null); missing[j] marks the pixels without a height, as
// normals_of_row marks them. The heights and normals are made on the lanes and go
// straight into the colouring.
struct TileRows;  // tile_rows.h

struct TileRowJob {
    const TileRows* rows;
    LaneJob colours;  // heights and normals unused
    double* normals;
    char* missing;
};

// True when this processor runs the lanes, and they are built for this many terrains.
bool lanes_can_colour(size_t terrain_count);

// Colours pixels from `first` on, a group of lanes at a time, up to the last whole
// group before `last`; returns the first pixel not coloured.
Py_ssize_t colour_on_lanes(const LaneJob& job, Py_ssize_t first, Py_ssize_t last);

// Colours the tile row's pixels from its first on, a group of lanes at a time, up to
// the last whole group; adds the pixels without a height among them to `nodata`, and
// returns the first pixel not coloured.
Py_ssize_t colour_tile_row_on_lanes(const TileRowJob& job, Py_ssize_t& nodata);

}  // namespace landshade
