"""landshade-view: a local web viewer over a bake's outputs and the emberfx effects."""
