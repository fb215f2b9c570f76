import bitloom
def test_import(): assert bitloom.__all__
