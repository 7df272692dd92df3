import pemrox_demo_greeting


def run(**kwargs):
    return {"greeting": pemrox_demo_greeting.greet("package"),
            "version": pemrox_demo_greeting.__version__}
