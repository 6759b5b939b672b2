"""The command line each example script gets when the gallery runs it: its picture goes to the
build tree (the gallery shows the figures the script leaves open), and the sizes keep the whole
gallery to about a minute on 2 cores."""

from pathlib import Path

OUTPUT = Path(__file__).resolve().parent / "_build" / "gallery-output"
SIZES = {
    "stability_chart.py": ["41"],
    "feedback_chart.py": ["25"],
    "delay_locus.py": ["80"],
}


def example_argv(gallery_conf, script_vars):
    name = Path(script_vars["src_file"]).name
    if name == "quickstart.py":
        return []
    OUTPUT.mkdir(parents=True, exist_ok=True)
    return [str(OUTPUT / name.replace(".py", ".png")), *SIZES.get(name, [])]


# The gallery from first steps to advanced topics.
ORDER = ["quickstart.py", "roots_plot.py", "stability_chart.py", "delay_locus.py",
         "feedback_chart.py", "feedback_pade.py", "pi_dead_time.py", "pi_step_response.py",
         "delay_design.py", "hinf_pade.py", "large_reaction_diffusion.py"]


class GalleryOrder:
    """Sort key of the gallery's examples: their place in ORDER (others after, by name)."""

    def __init__(self, src_dir):
        self.src_dir = src_dir

    def __call__(self, filename):
        name = Path(filename).name
        return (ORDER.index(name), name) if name in ORDER else (len(ORDER), name)
