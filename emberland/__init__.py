"""Demo commands for the emberfx and landshade modules: a terrain texture baker
(``landshade-bake``) and a particle effect preview (``emberfx-preview``)."""
