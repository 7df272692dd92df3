def run():
    return {"__pip_packages__": ["pemrox-demo-greeting==1.0"]}
