# ---------------------------------------------------------------------------------------------
# Small helpers: error texts, JSON, the culture of the language, amounts and times

# The message of a caught error; a .NET call's exception arrives wrapped ("Exception calling ..."),
# and the call's own message is the one worth showing.
function Get-T31ErrorText {
    param($ErrorRecord)
    $failure = $ErrorRecord
    if ($failure -is [System.Management.Automation.ErrorRecord]) { $failure = $failure.Exception }
    while ($failure -is [System.Management.Automation.MethodInvocationException] -and $null -ne $failure.InnerException) {
        $failure = $failure.InnerException
    }
    return [string]$failure.Message
}

# True when $Object is a parsed JSON object that has a member $Name (whatever its value).
function Test-T31Member {
    param($Object, [string]$Name)
    if ($null -eq $Object -or $Object -is [string] -or $Object -is [System.ValueType] -or $Object -is [array]) { return $false }
    return $null -ne $Object.PSObject.Properties[$Name]
}

# One worker output line parsed as JSON; an empty line is no JSON either.
function ConvertFrom-T31JsonLine {
    param([string]$Line)
    if ([string]::IsNullOrWhiteSpace($Line)) { throw 'Empty line: no JSON value.' }
    return (ConvertFrom-Json -InputObject $Line -ErrorAction Stop)
}

# A JSON object as an ordered, case-sensitive map of member name to text. Used for the files this
# window owns: ConvertFrom-Json would refuse names that differ only in case and, in PowerShell 7,
# turn texts that look like dates into dates. Throws when the text is not a JSON object.
function ConvertFrom-T31JsonTexts {
    param([string]$Text)
    $map = New-Object System.Collections.Specialized.OrderedDictionary ([System.StringComparer]::Ordinal)
    if ($PSVersionTable.PSVersion.Major -ge 6) {
        $doc = [System.Text.Json.JsonDocument]::Parse($Text)
        try {
            if ($doc.RootElement.ValueKind -ne [System.Text.Json.JsonValueKind]::Object) { throw 'The JSON value is not an object.' }
            foreach ($member in $doc.RootElement.EnumerateObject()) {
                switch ($member.Value.ValueKind) {
                    'String' { $map[$member.Name] = $member.Value.GetString() }
                    'Null' { $map[$member.Name] = $null }
                    default { $map[$member.Name] = $member.Value.GetRawText() }
                }
            }
        } finally {
            $doc.Dispose()
        }
    } else {
        Add-Type -AssemblyName System.Web.Extensions
        $serializer = New-Object System.Web.Script.Serialization.JavaScriptSerializer
        $value = $serializer.DeserializeObject($Text)
        if ($value -isnot [System.Collections.Generic.IDictionary[string, object]]) { throw 'The JSON value is not an object.' }
        foreach ($name in $value.Keys) {
            $item = $value[$name]
            if ($null -eq $item) { $map[$name] = $null } else { $map[$name] = [string]$item }
        }
    }
    return , $map
}

# A text as a JSON string literal, quotes included.
function ConvertTo-T31JsonText {
    param([string]$Value)
    return (ConvertTo-Json -InputObject $Value -Compress)
}

# The culture of the current language: numbers and times in the window follow it, always in the
# Gregorian calendar (the service's dates are Gregorian; Arabic would otherwise write Hijri dates).
function Get-T31Culture {
    param([string]$Language = $script:language)
    try {
        $culture = New-Object System.Globalization.CultureInfo ([string]$Language)
    } catch {
        return [System.Globalization.CultureInfo]::InvariantCulture
    }
    if ($culture.DateTimeFormat.Calendar -isnot [System.Globalization.GregorianCalendar]) {
        $gregorian = @($culture.OptionalCalendars | Where-Object { $_ -is [System.Globalization.GregorianCalendar] })
        try {
            if ($gregorian.Count -gt 0) {
                $culture.DateTimeFormat.Calendar = $gregorian[0]
            } else {
                $culture.DateTimeFormat = [System.Globalization.CultureInfo]::InvariantCulture.DateTimeFormat.Clone()
            }
        } catch {
            $culture.DateTimeFormat = [System.Globalization.CultureInfo]::InvariantCulture.DateTimeFormat.Clone()
        }
    }
    return $culture
}

# An amount as the service writes it ("30.000002", 20) in the culture's way, with its decimals as
# given and no grouping, like the window's other figures; a text that is no number stays as it is.
function Format-T31Amount {
    param($Value, [System.Globalization.CultureInfo]$Culture)
    $text = [string]$Value
    $number = [decimal]0
    $styles = [System.Globalization.NumberStyles]::AllowLeadingSign -bor [System.Globalization.NumberStyles]::AllowDecimalPoint
    if (-not [decimal]::TryParse($text, $styles, [System.Globalization.CultureInfo]::InvariantCulture, [ref]$number)) { return $text }
    return $number.ToString($Culture)
}

# A date and time from a worker line (a text, or a date that PowerShell 7 already parsed) as local
# time in the culture's default form; a text that is no date comes back unchanged.
function Format-T31LocalTime {
    param($Value, [System.Globalization.CultureInfo]$Culture)
    if ($null -eq $Value) { return '' }
    if ($Value -is [datetime]) {
        $local = $Value
        if ($Value.Kind -eq [System.DateTimeKind]::Utc) { $local = $Value.ToLocalTime() }
        return $local.ToString('G', $Culture)
    }
    $text = [string]$Value
    $parsed = [System.DateTimeOffset]::MinValue
    if ([System.DateTimeOffset]::TryParse($text, [System.Globalization.CultureInfo]::InvariantCulture, [System.Globalization.DateTimeStyles]::None, [ref]$parsed)) {
        return $parsed.LocalDateTime.ToString('G', $Culture)
    }
    return $text
}
